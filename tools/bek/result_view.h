// Decoding the result blocks the engine hands back, for display. Every
// decoder reads only inside the block it is given and reports a block that
// does not have the expected shape instead of guessing.
#ifndef BEK_TOOLS_BEK_RESULT_VIEW_H_
#define BEK_TOOLS_BEK_RESULT_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bek::cli {

using Bytes = std::vector<uint8_t>;

// "Ok", "NoResponse", ... for the engine's result codes, "Unknown" for any
// other value.
std::string_view ResultCodeName(int32_t result);

// The exit status of the program for a command that ended with `result`:
// 0 for Ok, 10 + result for the codes 1 to 19, kExitOtherResult otherwise.
int ExitCodeForResult(int32_t result);

// Exit statuses that are not result codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotAccepted = 1;     // GetData/ExecReq refused it
inline constexpr int kExitEngineFailed = 2;    // start-up or connect failed
inline constexpr int kExitTimedOut = 3;        // no result within --timeout
inline constexpr int kExitCancelled = 4;       // cancelled before delivery
inline constexpr int kExitDemoUnexpected = 5;  // a demo step went otherwise
inline constexpr int kExitNoServerAnswer = 6;  // Ok, no server answer in it
inline constexpr int kExitServerRefused = 7;   // Ok, the server's refusal
inline constexpr int kExitBadSettings = 8;     // config: the file has a problem
inline constexpr int kExitResultBase = 10;
inline constexpr int kExitOtherResult = 30;
inline constexpr int kExitUsage = 64;

// A status body: 4-byte status text, int32 LE length L, L payload bytes.
struct StatusBody {
  std::string status;
  Bytes payload;
};
// The body decoded when it has exactly that shape (the declared length
// matches what follows), else nothing.
std::optional<StatusBody> DecodeStatusBody(const uint8_t* data,
                                           std::size_t length);

// One record of a table query result.
struct TableRecord {
  std::string field;      // the 4-byte identifier up to its first zero byte
  uint32_t reserved = 0;  // bytes 4 to 7, not interpreted
  Bytes data;
};

// The table query result block: a 16-byte header, then the pieces.
struct TableResult {
  std::string status;        // 4 bytes, up to the first zero byte
  int32_t expiry_date = 0;   // yyyymmdd
  uint16_t expiry_time = 0;  // hhmm
  uint16_t piece_count = 0;
  int32_t total_length = 0;
  std::vector<TableRecord> records;
  // Pieces of 0 bytes (fields the cache holds as empty entries) are counted
  // in piece_count but carry no record: piece_count - records.size().
  std::size_t empty_pieces = 0;
};
// Decodes a table result. Nothing when the block is shorter than its header,
// when the total length does not match the block, or when a record runs past
// the end; *error then says why.
std::optional<TableResult> DecodeTableResult(const uint8_t* data,
                                             std::size_t length,
                                             std::string* error);

// Asynchronous query data: the 4-byte field key, then the payload.
struct AsyncData {
  std::string key;  // up to the first zero byte
  Bytes payload;
};
// Nothing for a block shorter than the key.
std::optional<AsyncData> DecodeAsyncData(const uint8_t* data,
                                         std::size_t length);

// Length of the UTF-8 sequence that starts at s[i] (i < s.size()), or 0
// when it is not valid there (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// True when `bytes` read well as text: valid UTF-8 without control
// characters other than tab, line feed and carriage return.
bool LooksLikeText(std::string_view bytes);

// Space-separated lower-case hex pairs of at most `max_bytes` bytes, with
// " ... (N more)" when shortened.
std::string HexPreview(std::string_view bytes, std::size_t max_bytes);
// Plain lower-case hex of all bytes, for JSON.
std::string HexString(std::string_view bytes);

// `text` as a JSON string literal, quotes included. Bytes that are not valid
// UTF-8 become U+FFFD, so the output is always valid JSON. The one escaper of
// the command line's text: Preview quotes with it too.
std::string JsonString(std::string_view text);

// The bytes as JsonString quotes them when they look like text (shortened to
// about `max_chars` bytes, never inside a character, with "..." added), else
// HexPreview.
std::string Preview(std::string_view bytes, std::size_t max_chars);

// "2025-01-31 12:30" for yyyymmdd and hhmm; "none" for a zero date or time;
// the raw numbers when they are not a calendar value.
std::string FormatExpiry(int32_t date, uint16_t time);

inline std::string_view AsText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_RESULT_VIEW_H_
