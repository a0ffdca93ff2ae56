// What one command ended with, and how it is shown: as lines for a person
// or as one JSON object for scripts.
#ifndef BEK_TOOLS_BEK_OUTPUT_H_
#define BEK_TOOLS_BEK_OUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result_view.h"

namespace bek::cli {

// How the result data of a command is laid out.
enum class DataKind {
  kNone,        // the command hands back no data
  kStatusBody,  // the server's body: status, length, payload
  kTable,       // table query result block
  kAsync,       // asynchronous query data: key, payload
};

// The layout of the data that a request for `cmd` yields. A queued
// kCmdAsyncQuery is followed by the engine's poll manager, which delivers the
// key and payload; run synchronously it returns the server's body.
DataKind DataKindFor(int32_t cmd, bool queued);

struct Outcome {
  enum class End {
    kResult,       // a result code (and maybe data) came back
    kNotAccepted,  // GetData or ExecReq refused the request
    kTimedOut,     // queued, and no result within the wait
    kCancelled,    // queued, and cancelled before a result was delivered
    kNoResult,     // queued notice: accepted, and it has no result of its own
  };

  std::string command;  // the subcommand's name
  int32_t cmd = 0;      // command number of the request sent
  bool queued = false;
  End end = End::kResult;
  // The facade call that refused the request, and its answer (kNotAccepted).
  std::string facade_call;
  int32_t facade_result = 0;
  // Request cookie of a queued request.
  uint32_t cookie = 0;
  // Command number the result was delivered with (queued), else cmd.
  int32_t delivered_cmd = 0;
  int32_t result = 0;
  bool has_data = false;
  Bytes data;
  int64_t elapsed_ms = 0;
  // The facade's answer to Cancel (kCancelled).
  int32_t cancel_result = 0;
  // The server's status for a queued asynchronous query, whose delivered
  // data (key and payload) does not carry it: known only when bek served
  // the query itself (the embedded back-end's record).
  std::optional<std::string> reported_status;
  // Why the exchange with the server failed, as the engine logged it.
  std::optional<std::string> failure_reason;
};

// What the server said inside an Ok result, read from the data.
enum class ServerVerdict {
  kUnknown,   // not an Ok result, no status in the data, or not decodable
  kAccepted,  // the page's success status
  kRefused,   // any other status: "0001" for a wrong password, ...
  kNoAnswer,  // a table result with an empty status: no server answered
};
struct ServerAnswer {
  ServerVerdict verdict = ServerVerdict::kUnknown;
  std::string status;  // the 4-byte status text (empty for kNoAnswer)
};
// The success statuses: "0000" for kCmdCheckAccount, kCmdChangePassword,
// kCmdQueryTables, kCmdSalesAuth and the queued asynchronous query; "0000"
// or "0010" (pending) for a synchronous kCmdAsyncQuery and kCmdAsyncCheck;
// "0020" (cancelled) for kCmdAsyncCancel.
ServerAnswer ServerAnswerOf(const Outcome& outcome);

// The program's exit status for an outcome.
int ExitCodeFor(const Outcome& outcome);

// Lines for a person, each ending in a newline.
std::string FormatHuman(const Outcome& outcome);

// One JSON object on one line, ending in a newline.
std::string FormatJson(const Outcome& outcome);
// One JSON object on one line, ending in a newline, for a command line that
// could not be run as given:
// {"outcome":"usage_error","error":MESSAGE,"exit_code":EXIT_CODE}.
std::string FormatUsageErrorJson(const std::string& message, int exit_code);

// The data alone, decoded as `kind`: indented lines for FormatHuman, and a
// JSON value (object or null) for FormatJson. An empty asynchronous block
// (a query that ended without data) reads as "no data" and null.
std::string DescribeDataHuman(DataKind kind, const Bytes& data, bool has_data);
std::string DescribeDataJson(DataKind kind, const Bytes& data, bool has_data);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_OUTPUT_H_
