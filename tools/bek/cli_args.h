// The command line of `bek`: subcommands, options and help texts. Pure
// parsing; nothing here talks to the engine.
#ifndef BEK_TOOLS_BEK_CLI_ARGS_H_
#define BEK_TOOLS_BEK_CLI_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bek::cli {

// What a subcommand accepts beyond its positional arguments.
enum OptionBits : unsigned {
  kOptQueued = 1u << 0,       // --queued
  kOptTimeout = 1u << 1,      // --timeout MS
  kOptRefresh = 1u << 2,      // --refresh
  kOptCancelAfter = 1u << 3,  // --cancel-after MS
  kOptCheck = 1u << 4,        // --check FILE (config)
};

enum class SubcommandId {
  kCheckAccount,
  kChangePassword,
  kQuery,
  kAsync,
  kAllow,
  kOpenPage,
  kSalesAuth,
  kNotice,
  kXml,
  kDemo,
  kConfig,
  kStats,
  kHelp,
};

struct Subcommand {
  SubcommandId id;
  std::string_view name;
  int32_t cmd;  // the request's command number; 0 when it sends none itself
  std::vector<std::string_view> args;  // names of the positional arguments
  unsigned options;                    // OptionBits
  std::string_view summary;            // one line for the program's help
  std::string_view details;            // paragraphs for the subcommand's help
};

// Every subcommand, in the order the help lists them.
const std::vector<Subcommand>& Subcommands();
const Subcommand* FindSubcommand(std::string_view name);

// The embedded back-end's time until an asynchronous query's data is ready:
// the same default as the bek-server program's, so that one `async` takes
// as long against either.
extern const int64_t kDefaultAsyncDelayMs;

// Longer than the engine's own 120000 ms limit on a server call, so that a
// queued request normally ends with the engine's answer, not ours.
inline constexpr int64_t kDefaultTimeoutMs = 130000;
// A notice has no result of its own; this is how long a queued one waits
// for a delivery it may cause.
inline constexpr int64_t kDefaultNoticeWaitMs = 1000;

struct GlobalOptions {
  std::optional<std::string> host;  // HOST[:PORT]; none: embedded server
  std::string vdir = "bek";
  bool json = false;
  // The embedded server (refused with --host).
  int64_t async_delay_ms = kDefaultAsyncDelayMs;
  std::optional<std::string> data_file;
  bool server_log = false;
  // --config FILE: named to the engine as its settings file
  // (BEKOBJ_CONFIG).
  std::optional<std::string> config_file;
};

struct Invocation {
  GlobalOptions global;
  // None with `help` or `version` set: the program's help or version.
  const Subcommand* sub = nullptr;
  bool help = false;
  bool version = false;
  std::vector<std::string> args;  // positional arguments after the name
  bool queued = false;
  std::optional<int64_t> timeout_ms;
  bool refresh = false;
  std::optional<int64_t> cancel_after_ms;
  std::optional<std::string> check_file;  // config --check FILE
};

struct ParseResult {
  std::optional<Invocation> invocation;
  // One line without "bek: " and newline, when `invocation` is empty.
  std::string error;
};

// Parses the arguments after the program name. Options may stand before or
// after the subcommand and between its arguments; "--" ends the options.
// Each option takes its value as the next argument or after "=".
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Why `host` (the --host value) is plainly not HOST[:PORT], or nothing when
// it may be one: a scheme ("http://"), a path, a blank or control
// character, user information, an empty host, or a port that is not a
// number from 1 to 65535. An IPv6 address is written in brackets
// ("[::1]:8080"). Whether the host exists is left to the engine.
std::optional<std::string> HostProblem(std::string_view host);

// Where the xml subcommand reads its REQUEST from: "-" is standard input,
// "@FILE" the file FILE, anything else is the document itself.
enum class XmlSource { kArgument, kStdin, kFile };
XmlSource XmlSourceOf(std::string_view argument);
// Longest request document bek reads from a file or standard input; the
// engine itself accepts at most 65536 bytes.
inline constexpr std::size_t kMaxXmlInputBytes = 1 << 20;

// The request parameters P0, P1, ... for an invocation of a subcommand that
// sends a built request (not xml, demo or help).
std::vector<std::string> RequestParams(const Invocation& invocation);

// The usage error line for a bad invocation of `sub` (or of the program when
// null), with the hint where to read more.
std::string UsageHint(const Subcommand* sub);

std::string ProgramHelp();
std::string SubcommandHelp(const Subcommand& sub);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_CLI_ARGS_H_
