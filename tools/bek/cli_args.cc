/*
 * Turns the words of the command line into an Invocation and writes the help, both from the same
 * two tables: the options and the subcommands. An option row carries a bit, a help text and a
 * function that records the option; a subcommand row carries the bits it accepts and the names of
 * its arguments. ParseCommandLine first reads all words through the option table, then checks the
 * result against the subcommand found. RequestParams relies on those checks when it turns an
 * Invocation into the parameters of a request. HostProblem and XmlSourceOf are separate tests of a
 * single argument, which the parser does not call.
 */
#include "cli_args.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "bek-server/command_line.h"
#include "request_xml.h"

namespace bek::cli {

// Read from a default-constructed bek-server CommandLine, so the number quoted in the help of
// --async-delay follows the server's own default when that changes.
const int64_t kDefaultAsyncDelayMs = server::CommandLine{}.async_delay_ms;

namespace {

// SubcommandHelp also uses this pair as a test: a subcommand with both bits gets the common
// options text. async has kOptTimeout without kOptQueued, so it describes its options in its own
// details.
constexpr unsigned kSendOptions = kOptQueued | kOptTimeout;
// The largest signed 32-bit number, just under 25 days in milliseconds. ParseMilliseconds applies
// it to --async-delay, --timeout and --cancel-after alike.
constexpr int64_t kMaxMilliseconds = 2147483647;

// Who an option is for; the program's help lists each group under its own
// heading (see ProgramHelp).
enum class OptionGroup {
  kGlobal,    // "Options:"
  kEmbedded,  // configures the back-end bek starts itself; refused with --host
  kRequest,   // the request subcommands' (OptionBits)
};

// Records one option in the invocation. `value` is null for an option that
// takes none. Returns the error line (without "bek: "), or nothing.
using ApplyOption = std::optional<std::string> (*)(Invocation& inv,
                                                   std::string_view name,
                                                   const std::string* value);

// One row of kOptions. The rows are filled by position, so a new member or a changed order here
// means changing every row. Both functions are plain pointers, which is why the lambdas in the
// table capture nothing and get what they need as arguments.
struct OptionSpec {
  std::string_view name;
  bool takes_value;
  // ParseCommandLine ORs the bits of the options given and compares them with Subcommand::options.
  // Two request options sharing a bit could not be told apart there.
  unsigned bit;  // OptionBits; 0 for global and embedded-server options
  OptionGroup group;
  // The option's line in the program's help, as it stands left of the text
  // ("--host HOST[:PORT]"); empty for an option the help lists elsewhere
  // (under another spelling, or only in a subcommand's help).
  std::string_view help_head;
  // The help text, lines separated by '\n', made when the help is shown:
  // some of it names a default that depends on the subcommand.
  std::string (*help)(int64_t default_timeout_ms);
  // Called after the parser has matched the value against takes_value, so a row that takes a value
  // may dereference the pointer without a test. The value itself may still be an empty string.
  ApplyOption apply;
};

std::optional<int64_t> ParseMilliseconds(std::string_view text);

// Declared ahead of its definition because rows of kOptions call it from their lambdas.
std::optional<std::string> NeedMilliseconds(std::string_view name,
                                            const std::string& value,
                                            int64_t* out);

// Fills the help column of rows with an empty help_head. OptionsHelp skips such rows before it
// would call this.
std::string NoHelp(int64_t) { return std::string(); }

// The order of the rows is the order of the help lines, and also the order in which options
// foreign to a subcommand are looked for. Names must be unique, since FindOption stops at the
// first match. A repeated option overwrites its earlier value: "--vdir a --vdir b" leaves "b".
const OptionSpec kOptions[] = {
    {"--host", true, 0, OptionGroup::kGlobal, "--host HOST[:PORT]",
     [](int64_t) {
       return std::string(
           "the back-end to connect to; without it bek starts\n"
           "an embedded bek-server on an ephemeral 127.0.0.1\n"
           "port, so it works with nothing else running");
     },
     [](Invocation& inv, std::string_view,
        const std::string* value) -> std::optional<std::string> {
       // An empty value can come from "--host=" or from an empty shell variable. Nothing else
       // about the host is tested while parsing; its form is the business of HostProblem. The
       // lambda spells out its return type because a string literal and nullopt have no common
       // type to deduce.
       if (value->empty()) return "--host needs HOST[:PORT]; try 'bek --help'";
       inv.global.host = *value;
       return std::nullopt;
     }},
    {"--vdir", true, 0, OptionGroup::kGlobal, "--vdir DIR",
     [](int64_t) {
       return std::string("the service's virtual directory (default \"bek\")");
     },
     [](Invocation& inv, std::string_view,
        const std::string* value) -> std::optional<std::string> {
       // Unlike the host and the file names, an empty directory is accepted, so "--vdir="
       // overrides the default with an empty string.
       inv.global.vdir = *value;
       return std::nullopt;
     }},
    {"--config", true, 0, OptionGroup::kGlobal, "--config FILE",
     [](int64_t) {
       return std::string(
           "the engine's settings file (sets BEKOBJ_CONFIG);\n"
           "see 'bek config --help'");
     },
     [](Invocation& inv, std::string_view,
        const std::string* value) -> std::optional<std::string> {
       if (value->empty()) {
         return "--config needs a file name; try 'bek --help'";
       }
       inv.global.config_file = *value;
       return std::nullopt;
     }},
    {"--json", false, 0, OptionGroup::kGlobal, "--json",
     [](int64_t) { return std::string("print one JSON object per result"); },
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       inv.global.json = true;
       return std::nullopt;
     }},
    {"--help", false, 0, OptionGroup::kGlobal, "-h, --help",
     [](int64_t) {
       return std::string("this text; after a subcommand, its help");
     },
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       inv.help = true;
       return std::nullopt;
     }},
    {"-h", false, 0, OptionGroup::kGlobal, "", NoHelp,
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       // A row of its own, because names are compared whole and the table has no notion of
       // aliases. Its empty help_head keeps it from being listed a second time beside --help.
       inv.help = true;
       return std::nullopt;
     }},
    {"--version", false, 0, OptionGroup::kGlobal, "--version",
     [](int64_t) {
       return std::string("bek's version and the engine's log directory");
     },
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       inv.version = true;
       return std::nullopt;
     }},
    {"--async-delay", true, 0, OptionGroup::kEmbedded, "--async-delay MS",
     [](int64_t) {
       return "time until an asynchronous query's data is ready\n"
              "(default " +
              std::to_string(kDefaultAsyncDelayMs) + ", as bek-server's)";
     },
     [](Invocation& inv, std::string_view name, const std::string* value) {
       // NeedMilliseconds already returns the type an ApplyOption needs, so its answer is passed
       // straight on; the setting is written only when the value is accepted.
       return NeedMilliseconds(name, *value, &inv.global.async_delay_ms);
     }},
    {"--data", true, 0, OptionGroup::kEmbedded, "--data FILE",
     [](int64_t) {
       return std::string(
           "the accounts to serve, in bek-server's data file\n"
           "format (default: its sample data: account A1,\n"
           "password secret, fields NAME BAL ADDR CUR KEY;\n"
           "A2 / hunter2; A3 / open sesame)");
     },
     [](Invocation& inv, std::string_view,
        const std::string* value) -> std::optional<std::string> {
       if (value->empty()) return "--data needs a file name; try 'bek --help'";
       inv.global.data_file = *value;
       return std::nullopt;
     }},
    {"--server-log", false, 0, OptionGroup::kEmbedded, "--server-log",
     [](int64_t) {
       return std::string(
           "print each request the back-end receives on\n"
           "stderr");
     },
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       inv.global.server_log = true;
       return std::nullopt;
     }},
    {"--queued", false, kOptQueued, OptionGroup::kRequest, "--queued",
     [](int64_t) {
       return std::string(
           "send with ExecReq and wait for the engine's callback\n"
           "(AddNotifyInProc) instead of the synchronous GetData");
     },
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       inv.queued = true;
       return std::nullopt;
     }},
    {"--timeout", true, kOptTimeout, OptionGroup::kRequest, "--timeout MS",
     [](int64_t default_timeout_ms) {
       // The default is a parameter because it differs by subcommand: SubcommandHelp passes
       // kDefaultNoticeWaitMs for notice and kDefaultTimeoutMs for the others.
       return "stop waiting for a queued result after MS\n"
              "milliseconds (default " +
              std::to_string(default_timeout_ms) +
              "); queued requests only: a\n"
              "synchronous one ends with the engine's answer";
     },
     [](Invocation& inv, std::string_view name, const std::string* value) {
       // The number goes into a local first, so inv.timeout_ms stays as it was when the value is
       // refused.
       int64_t ms = 0;
       std::optional<std::string> problem = NeedMilliseconds(name, *value, &ms);
       if (!problem) inv.timeout_ms = ms;
       return problem;
     }},
    // Described in the help of the subcommands that take them.
    {"--check", true, kOptCheck, OptionGroup::kRequest, "", NoHelp,
     [](Invocation& inv, std::string_view,
        const std::string* value) -> std::optional<std::string> {
       if (value->empty()) {
         return "--check needs a file name; try 'bek config --help'";
       }
       inv.check_file = *value;
       return std::nullopt;
     }},
    {"--refresh", false, kOptRefresh, OptionGroup::kRequest, "", NoHelp,
     [](Invocation& inv, std::string_view,
        const std::string*) -> std::optional<std::string> {
       inv.refresh = true;
       return std::nullopt;
     }},
    {"--cancel-after", true, kOptCancelAfter, OptionGroup::kRequest, "", NoHelp,
     [](Invocation& inv, std::string_view name, const std::string* value) {
       int64_t ms = 0;
       std::optional<std::string> problem = NeedMilliseconds(name, *value, &ms);
       if (!problem) inv.cancel_after_ms = ms;
       return problem;
     }},
};

// Compares whole names, case included, so "--time" does not stand for "--timeout". The pointer
// leads into the static table and stays valid for the whole run.
const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The help lines of the options of `group`: the head in a column `width`
// wide after two blanks, the text beside it and its further lines below.
std::string OptionsHelp(OptionGroup group, std::size_t width,
                        int64_t default_timeout_ms) {
  // With width 20, "--host HOST[:PORT]" (18 characters) is padded to 20, so after the two leading
  // blanks its text starts 22 characters in, and the further lines of the text start there too.
  std::string out;
  for (const OptionSpec& option : kOptions) {
    if (option.group != group || option.help_head.empty()) continue;
    const std::string text = option.help(default_timeout_ms);
    std::string_view text_left = text;
    std::string head(option.help_head);
    // The "+ 1" guarantees a blank between head and text. A head of 20 characters in a column of
    // 20 becomes 21 wide and pushes its first line one place right, while the lines below keep to
    // the column.
    head.resize(std::max(width, head.size() + 1), ' ');
    bool first = true;
    // Runs once per line of the text and at least once. The last piece has no '\n', so find
    // returns npos, substr takes all that is left and the loop ends. A help text must not end in
    // '\n', or a line of blanks would follow it.
    while (true) {
      const std::size_t end = text_left.find('\n');
      out += "  " + (first ? head : std::string(width, ' '));
      out += text_left.substr(0, end);
      out += '\n';
      first = false;
      if (end == std::string_view::npos) break;
      text_left.remove_prefix(end + 1);
    }
  }
  return out;
}

// Accepts a plain decimal number and nothing around it. from_chars skips no blanks and takes no
// '+', so " 5" and "+5" fail; leading zeros are fine, "007" being 7.
std::optional<int64_t> ParseMilliseconds(std::string_view text) {
  int64_t value = 0;
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing ptr with the end catches trailing text: "5s" parses as 5 but stops at the 's'. A
  // number too large for 64 bits shows in ec, "-1" parses and fails the range test, and 2147483648
  // is the first value above the limit.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
      value < 0 || value > kMaxMilliseconds) {
    return std::nullopt;
  }
  return value;
}

// The result is the problem, not the success: nothing returned means *out has been set. On a
// refusal *out is left alone and the message quotes the value as typed.
std::optional<std::string> NeedMilliseconds(std::string_view name,
                                            const std::string& value,
                                            int64_t* out) {
  const std::optional<int64_t> ms = ParseMilliseconds(value);
  if (!ms) {
    return std::string(name) + " needs a number of milliseconds (0 to " +
           std::to_string(kMaxMilliseconds) + "), got '" + value +
           "'; try 'bek --help'";
  }
  *out = *ms;
  return std::nullopt;
}

// Joins the argument names with single blanks, giving "SID BID AID FIELDS" for query. The usage
// line, the program's help and the message for a wrong number of arguments all show this form.
std::string ArgList(const Subcommand& sub) {
  std::string out;
  for (const std::string_view arg : sub.args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// For async this gives "bek async SID BID AID FIELD [--timeout MS] [--cancel-after MS]". The
// options are spelled out here and not read from kOptions, so a new request option needs a line
// here as well as a row there.
std::string Usage(const Subcommand& sub) {
  std::string out = "bek " + std::string(sub.name);
  if (!sub.args.empty()) out += " " + ArgList(sub);
  if (sub.options & kOptQueued) out += " [--queued]";
  if (sub.options & kOptRefresh) out += " [--refresh]";
  if (sub.options & kOptTimeout) out += " [--timeout MS]";
  if (sub.options & kOptCancelAfter) out += " [--cancel-after MS]";
  if (sub.options & kOptCheck) out += " [--check FILE]";
  return out;
}

// The request options' lines, in the program's help and in a request
// subcommand's.
std::string CommonOptionsHelp(int64_t default_timeout_ms) {
  // Only --queued and --timeout come out of this, as the other request rows have an empty
  // help_head and are described in the details of their subcommands.
  return OptionsHelp(OptionGroup::kRequest, 16, default_timeout_ms);
}

// The test for empty is needed because all_of is true for an empty range; without it the port of
// "host:" would count as a number and reach std::stoi, which throws on empty text.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the pointers
// FindSubcommand hands out, and Invocation::sub with them, stay valid as long as nobody changes
// the vector.
const std::vector<Subcommand>& Subcommands() {
  // Argument names do more than fill the help: their number is the number of arguments the parser
  // demands, and their positions are used as fixed indexes (FIELD of async is argument 3, on|off
  // of allow is argument 1). Moving a name means changing those places too. The command number is
  // 0 in the rows that stand for no single engine command.
  static const std::vector<Subcommand> kSubcommands = {
      {SubcommandId::kCheckAccount,
       "check-account",
       bek::kCmdCheckAccount,
       {"SID", "BID", "AID", "PASSWORD", "KPID"},
       kSendOptions,
       "check a password (command 1)",
       "Asks the checkacc page whether PASSWORD is the password of account\n"
       "AID and shows the server's answer (status and text).\n"
       "Example: bek check-account S1 B1 A1 secret K1\n"},
      {SubcommandId::kChangePassword,
       "change-password",
       bek::kCmdChangePassword,
       {"SID", "BID", "AID", "OLD", "NEW"},
       kSendOptions,
       "change a password (command 2)",
       "Asks the changepwd page to replace OLD by NEW as the password of\n"
       "account AID.\n"
       "Example: bek change-password S1 B1 A1 secret n3w\n"},
      {SubcommandId::kQuery,
       "query",
       bek::kCmdQueryTables,
       {"SID", "BID", "AID", "FIELDS"},
       kSendOptions | kOptRefresh,
       "table fields, cached (command 3)",
       "Fetches the records named by FIELDS (field ids separated by commas)\n"
       "for account AID. Fields the engine's cache holds and that have not\n"
       "expired are served without a server call; only the others are asked\n"
       "for. The result is shown as a table of field, length and data.\n"
       "  --refresh       fetch every field from the server again\n"
       "Example: bek query S1 B1 A1 NAME,BAL\n"},
      {SubcommandId::kAsync,
       "async",
       bek::kCmdAsyncQuery,
       {"SID", "BID", "AID", "FIELD"},
       kOptTimeout | kOptCancelAfter,
       "asynchronous query (command 4)",
       "FIELD is one field id (no comma; for several, use 'bek query').\n"
       "Always queued: the engine submits the query, and while the server\n"
       "says it is pending the engine polls it every 5000 ms; the data (field\n"
       "key and payload) is delivered to the callback once it is ready.\n"
       "A progress line (elapsed time, state) is shown on stderr while\n"
       "waiting when stderr is a terminal, plain lines otherwise.\n"
       "  --cancel-after MS  Cancel the request if no data has come after MS\n"
       "                     milliseconds (the engine withdraws the query on\n"
       "                     the server); exit status 4\n"
       "  --timeout MS       stop waiting after MS milliseconds\n"
       "                     (default 130000)\n"
       "Example: bek async S1 B1 A1 BAL\n"},
      {SubcommandId::kAllow,
       "allow",
       bek::kCmdUpdateAllowedAccounts,
       {"ACCOUNT", "on|off"},
       kSendOptions,
       "allowed-account set (command 8)",
       "Adds ACCOUNT to the engine's allowed-account set (on) or removes it\n"
       "(off). While the set is not empty, commands for other accounts are\n"
       "refused with AccountDenied without a server call. The set lives in\n"
       "the engine, so it lasts only for this process (see 'bek demo').\n"
       "Example: bek allow A1 on\n"},
      {SubcommandId::kOpenPage,
       "open-page",
       bek::kCmdOpenPage,
       {"SID", "BID", "AID", "PAGE", "KPID"},
       kSendOptions,
       "open a page (command 9)",
       "Calls the openpage page with page number PAGE (a decimal number; the\n"
       "engine reads text that is not a number as 0). No data comes back,\n"
       "only the result code.\n"
       "Example: bek open-page S1 B1 A1 7 K1\n"},
      {SubcommandId::kSalesAuth,
       "sales-auth",
       bek::kCmdSalesAuth,
       {"SID", "BID"},
       kSendOptions,
       "sales authorisation (command 10)",
       "Calls the salesauth page and shows the server's answer.\n"
       "Example: bek sales-auth S1 B1\n"},
      {SubcommandId::kNotice,
       "notice",
       bek::kCmdDataReady,
       {"QID"},
       kSendOptions,
       "data-ready notice (command 7)",
       "A data-ready notice. Synchronously the engine answers it with\n"
       "NotPerformed; queued, the engine checks the pending query QID at\n"
       "once, and its data goes to the request that submitted it (within\n"
       "one bek process there is none, so nothing is delivered).\n"
       "Queued, bek waits --timeout MS (default 1000 for a notice, not the\n"
       "130000 of the other subcommands) for a delivery and otherwise ends\n"
       "with exit status 0.\n"
       "Example: bek notice Q1 --queued --timeout 500\n"},
      {SubcommandId::kXml,
       "xml",
       0,
       {"REQUEST"},
       kSendOptions,
       "send a raw request document",
       "Sends REQUEST, a request document, unchanged, for example\n"
       "  bek xml '<Request Cmd=\"10\"><Parameters Count=\"2\"><P0>S1</P0>"
       "<P1>B1</P1></Parameters></Request>'\n"
       "REQUEST '-' reads the document from standard input, '@FILE' from the\n"
       "file FILE (at most 1048576 bytes; the engine takes at most 65536).\n"
       "The result is decoded by the document's Cmd attribute.\n"},
      {SubcommandId::kDemo,
       "demo",
       0,
       {},
       0,
       "a walk through the engine",
       "Runs, one step at a time and with the real results: an account\n"
       "check, a wrong password, a table query and the same query again from\n"
       "the cache (with the server's request count to show that no request\n"
       "was made), a refresh, an asynchronous query polled until its data is\n"
       "ready (about 10 s: the engine polls every 5000 ms), a cancelled one,\n"
       "and the allowed-account set refusing an account.\n"},
      {SubcommandId::kConfig,
       "config",
       0,
       {},
       kOptCheck,
       "the engine's settings and their file",
       "Prints the settings the engine would start with: the settings file\n"
       "it reads, each setting's value and whether it came from the file or\n"
       "is the default, and every problem with the file (a line that does\n"
       "not parse, a value of the wrong type or out of range, an unknown\n"
       "key). Nothing is started. The file is the first found of\n"
       "$BEKOBJ_CONFIG (or --config FILE), bekobj.toml beside libBEKObj.so,\n"
       "$XDG_CONFIG_HOME/bekobj/bekobj.toml (~/.config/bekobj/bekobj.toml)\n"
       "and /etc/bekobj/bekobj.toml.\n"
       "  --check FILE    check FILE instead\n"
       "Exit status 8 when the file has a problem.\n"
       "Example: bek config --check ./bekobj.toml\n"},
      {SubcommandId::kStats,
       "stats",
       0,
       {},
       0,
       "figures of a running bekobj-host",
       "Asks the bekobj-host serving BEKObj.Application on the session bus\n"
       "for the engine's statistics and shows them as a table: requests and\n"
       "results, each command's count and latency of its exchanges with the\n"
       "back-end (p50, p95, p99, max in ms), the queue, the requests in\n"
       "flight, the cache and the back-end's state. --json prints the\n"
       "engine's JSON text as it is. No back-end is started or connected.\n"},
      {SubcommandId::kHelp,
       "help",
       0,
       {"[SUBCOMMAND]"},
       0,
       "this text, or a subcommand's help",
       ""},
  };
  return kSubcommands;
}

// Matches the whole name with its letter case and returns null for an unknown one. The parser uses
// it both for the subcommand itself and for the name after "help".
const Subcommand* FindSubcommand(std::string_view name) {
  for (const Subcommand& sub : Subcommands()) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Null stands for a command line without a usable subcommand. The help subcommand has no details
// of its own to point at, so it shares the hint to the program's help.
std::string UsageHint(const Subcommand* sub) {
  if (sub == nullptr || sub->id == SubcommandId::kHelp) {
    return "try 'bek --help'";
  }
  return "try 'bek " + std::string(sub->name) + " --help'";
}

// Works in two stages, since options may stand before the subcommand: the loop records options and
// collects the other words, and the checks that depend on the subcommand follow. The first problem
// ends the parse, so "bek --help --bogus" is an error and shows no help.
ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> positionals;
  // Gathers the bits of the request options while the subcommand may still be unknown, as in "bek
  // --queued query S1 B1 A1 NAME". The test against Subcommand::options waits until after the
  // loop.
  unsigned used_options = 0;
  bool options_ended = false;
  std::string embedded_option;  // the first one given, for the message

  auto error = [](std::string message) {
    return ParseResult{std::nullopt, std::move(message)};
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test lets a lone "-" through as an argument, which 'bek xml -' needs for standard
    // input, and an empty word too. An argument such as a password beginning with '-' has to come
    // after "--".
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The first "--" is dropped. A later one is an ordinary argument, because options_ended is
      // tested before it.
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first '=', so "--config=a=b" gives the value "a=b". Words with a single dash
    // are left whole: "-h=x" is looked up as it stands and reported as unknown.
    if (const std::size_t eq = arg.find('=');
        eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      return error("unknown option '" + name + "'; try 'bek --help'");
    }
    // A missing value and an empty one differ here: "--config=" has a value, the empty string, and
    // gets the message of its own row.
    if (option->takes_value && !value) {
      if (i + 1 >= args.size()) {
        return error("option " + name + " needs a value; try 'bek --help'");
      }
      // The next word is taken whatever it looks like and the index moves past it, so in
      // "--timeout --json" the word "--json" is the value and is then refused as a number.
      value = args[++i];
    } else if (!option->takes_value && value) {
      return error("option " + name + " takes no value; try 'bek --help'");
    }
    used_options |= option->bit;
    if (option->group == OptionGroup::kEmbedded && embedded_option.empty()) {
      embedded_option = name;
    }
    if (std::optional<std::string> problem =
            option->apply(inv, name, value ? &*value : nullptr)) {
      return error(std::move(*problem));
    }
  }

  // Tested after the loop so that the order of the two options does not matter, and before
  // --version and --help, so this conflict is reported even with those.
  if (inv.global.host && !embedded_option.empty()) {
    return error(embedded_option +
                 " sets up the embedded back-end, which --host replaces; "
                 "try 'bek --help'");
  }
  // --version wins over everything that follows: the subcommand is not looked up and arguments are
  // not counted, so "bek --version foo" succeeds.
  if (inv.version) return ParseResult{inv, {}};
  if (positionals.empty()) {
    if (inv.help) return ParseResult{inv, {}};
    return error("no subcommand given; try 'bek --help'");
  }
  const Subcommand* sub = FindSubcommand(positionals.front());
  if (sub == nullptr) {
    return error("unknown subcommand '" + positionals.front() +
                 "'; try 'bek --help'");
  }
  inv.args.assign(positionals.begin() + 1, positionals.end());

  // Rewrites "bek help query" into the form of "bek query --help": help set and sub pointing at
  // query. A bare "bek help" and "bek help help" leave sub unset, as "bek --help" does. Returning
  // here also skips the option checks below.
  if (sub->id == SubcommandId::kHelp) {
    if (inv.args.size() > 1) {
      return error("help takes at most one subcommand name; try 'bek --help'");
    }
    inv.help = true;
    if (!inv.args.empty()) {
      const Subcommand* about = FindSubcommand(inv.args.front());
      if (about == nullptr) {
        return error("unknown subcommand '" + inv.args.front() +
                     "'; try 'bek --help'");
      }
      if (about->id != SubcommandId::kHelp) inv.sub = about;
    }
    inv.args.clear();
    return ParseResult{inv, {}};
  }
  inv.sub = sub;
  // Must come before the checks of options and arguments, or "bek query --help" would fail for its
  // four missing arguments.
  if (inv.help) return ParseResult{inv, {}};

  // Walks the table and not the command line, so with several foreign options the one earliest in
  // kOptions is named. For example, demo accepts no bits, and "bek demo --queued" gives "demo does
  // not take --queued; try 'bek demo --help'".
  for (const OptionSpec& option : kOptions) {
    const unsigned bit = option.bit;
    if (bit == 0) continue;
    // --queued is harmless on async, which is always queued.
    if (bit == kOptQueued && sub->id == SubcommandId::kAsync) continue;
    if ((used_options & bit) && !(sub->options & bit)) {
      return error(std::string(sub->name) + " does not take " +
                   std::string(option.name) + "; " + UsageHint(sub));
    }
  }
  if (sub->id == SubcommandId::kStats &&
      (inv.global.host || inv.global.data_file || inv.global.server_log)) {
    return error("stats reads a running bekobj-host; it connects to no "
                 "back-end of its own; " +
                 UsageHint(sub));
  }
  if (sub->id == SubcommandId::kDemo && inv.global.json) {
    return error("demo has no --json output; " + UsageHint(sub));
  }
  // Everything below depends on this test: the fixed indexes into inv.args, and the loop that uses
  // one index for inv.args and sub->args. It must stay ahead of them.
  if (inv.args.size() != sub->args.size()) {
    // "bek allow A1" gives "allow takes 2 arguments (ACCOUNT on|off), got 1; try 'bek allow
    // --help'".
    std::string message =
        std::string(sub->name) + " takes " +
        (sub->args.empty()
             ? std::string("no arguments")
             : std::to_string(sub->args.size()) +
                   (sub->args.size() == 1 ? " argument" : " arguments"));
    if (!sub->args.empty()) message += " (" + ArgList(*sub) + ")";
    message +=
        ", got " + std::to_string(inv.args.size()) + "; " + UsageHint(sub);
    return error(message);
  }
  // RequestParams turns anything but "on" into "0", so without this test a misspelt "On" would
  // remove the account from the set.
  if (sub->id == SubcommandId::kAllow && inv.args[1] != "on" &&
      inv.args[1] != "off") {
    return error("allow: expected 'on' or 'off', got '" + inv.args[1] + "'; " +
                 UsageHint(sub));
  }
  // The argument of xml is left out because it is a whole document, or the mark of a source to
  // read one from, and not a value to be put into one. The message gives the argument's name and
  // not its content, so a password does not land in it.
  if (sub->id != SubcommandId::kXml) {
    for (std::size_t i = 0; i < inv.args.size(); ++i) {
      if (!IsXmlSafe(inv.args[i])) {
        return error(std::string(sub->name) + ": " + std::string(sub->args[i]) +
                     " holds a control character that a request document "
                     "cannot carry; " +
                     UsageHint(sub));
      }
    }
  }
  // The engine refuses a query for several fields, and the poll manager then
  // drops it without a delivery: a queued wait would only run out.
  if (sub->id == SubcommandId::kAsync &&
      inv.args[3].find(',') != std::string::npos) {
    return error("async: FIELD names one field (no comma), got '" +
                 inv.args[3] + "'; " + UsageHint(sub));
  }
  // Has to precede the --timeout test: async needs no --queued, and "bek async S1 B1 A1 BAL
  // --timeout 500" would otherwise be refused as synchronous.
  if (sub->id == SubcommandId::kAsync) inv.queued = true;
  if (inv.timeout_ms && !inv.queued) {
    return error(std::string(sub->name) +
                 ": --timeout bounds the wait for a queued result; a "
                 "synchronous request waits for the engine, which gives up "
                 "on a silent server after 120000 ms; add --queued; " +
                 UsageHint(sub));
  }
  // XmlSourceOf would class a lone "@" as a file, leaving an empty name to open.
  if (sub->id == SubcommandId::kXml && inv.args[0] == "@") {
    return error("xml: @FILE needs a file name; " + UsageHint(sub));
  }
  return ParseResult{inv, {}};
}

// Judges the spelling alone, without looking up a name or connecting. Returns the reason for a
// refusal, or nothing when the host is acceptable.
std::optional<std::string> HostProblem(std::string_view host) {
  if (host.empty()) return "the host is empty";
  if (host.find("://") != std::string_view::npos) {
    return "give HOST[:PORT] without a scheme (the engine writes \"http://\" "
           "itself)";
  }
  for (const char c : host) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
    // character. Converted, it gets past this loop and is refused below as a character foreign to
    // host names.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) {
      return "a host holds no blank or control character";
    }
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return std::string("a host holds no '") + c +
             "' (give HOST[:PORT] only, no path, query or user)";
    }
  }
  std::string_view name = host;
  // Keeps "no port" apart from "empty port": "web" leaves this unset and is accepted, while "web:"
  // sets it to an empty string, which the digits test refuses.
  std::optional<std::string_view> port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    // A position of 1 means "[]", brackets with no address in them.
    if (close == std::string_view::npos || close == 1) {
      return "an IPv6 address is written [ADDRESS]:PORT";
    }
    // For "[::1]:8080" the ']' is at 4, so three characters are taken from position 1, "::1"; the
    // rest is ":8080" and the port "8080".
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdefABCDEF:.") !=
        std::string_view::npos) {
      return "an IPv6 address in brackets holds only hex digits, ':' and '.'";
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "only :PORT may follow ']'";
      port = rest.substr(1);
    }
    name = inside;
  } else {
    // A second ':' is refused because an unbracketed IPv6 address has no clear end: in
    // "fe80::1:80" the 80 could be a port or part of the address.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      if (host.find(':', colon + 1) != std::string_view::npos) {
        return "more than one ':' (an IPv6 address is written "
               "[ADDRESS]:PORT)";
      }
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty()) return "the host name before ':' is empty";
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
        std::string_view::npos) {
      return "a host name holds only letters, digits, '.', '-' and '_'";
    }
  }
  if (port) {
    const std::string_view digits = *port;
    // The order of the tests protects std::stoi, which throws on text without digits and on
    // numbers too large for int. After the first two it sees one to five digits, at most 99999.
    // Leading zeros within five digits are accepted, so "00080" is port 80.
    if (!IsDigits(digits) || digits.size() > 5 ||
        std::stoi(std::string(digits)) < 1 ||
        std::stoi(std::string(digits)) > 65535) {
      return "the port must be a number from 1 to 65535, got '" +
             std::string(digits) + "'";
    }
  }
  return std::nullopt;
}

// Tells the three forms apart by their first character and reads nothing. An XML document cannot
// begin with '-' or '@', so a document given directly is not mistaken for one of the marks. "-"
// must stand alone; "-x" counts as an argument.
XmlSource XmlSourceOf(std::string_view argument) {
  if (argument == "-") return XmlSource::kStdin;
  if (!argument.empty() && argument.front() == '@') return XmlSource::kFile;
  return XmlSource::kArgument;
}

// Starts from the arguments in the order typed and adjusts the two subcommands whose parameters
// differ from their words. "bek query S1 B1 A1 NAME --refresh" gives S1, B1, A1, NAME, 1; without
// --refresh the last one is 0.
std::vector<std::string> RequestParams(const Invocation& inv) {
  std::vector<std::string> params = inv.args;
  if (inv.sub == nullptr) return params;
  switch (inv.sub->id) {
    case SubcommandId::kQuery:
      params.push_back(inv.refresh ? "1" : "0");
      break;
    case SubcommandId::kAllow:
      // Relies on ParseCommandLine having counted the arguments of allow: an Invocation built by
      // hand needs two of them, or this reads past the end.
      params[1] = params[1] == "on" ? "1" : "0";
      break;
    default:
      break;
  }
  return params;
}

// The lists of subcommands and options come from the tables and follow changes there. The sections
// on TLS and exit statuses are fixed text and have to be edited by hand when those change.
std::string ProgramHelp() {
  std::string out =
      "bek - command-line host of the BEKObj request engine\n"
      "\n"
      "Usage: bek [OPTIONS] SUBCOMMAND [ARGUMENTS] [OPTIONS]\n"
      "\n"
      "Each subcommand builds one request document, hands it to the engine\n"
      "(libBEKObj.so) and shows the result code and the decoded data.\n"
      "Requests are synchronous (GetData) unless --queued is given.\n"
      "\n"
      "Subcommands:\n";
  // The widest head must be known before the first line is written, hence two passes. It is
  // "check-account SID BID AID PASSWORD KPID" with 39 characters, so the summaries start 43
  // characters in: two blanks, 39, two more.
  std::size_t width = 0;
  std::vector<std::string> heads;
  for (const Subcommand& sub : Subcommands()) {
    std::string head = std::string(sub.name);
    if (!sub.args.empty()) head += " " + ArgList(sub);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // The subtraction cannot wrap round, because width is the maximum of these sizes.
    out += "  " + heads[i] + std::string(width + 2 - heads[i].size(), ' ') +
           std::string(Subcommands()[i].summary) + "\n";
  }
  out += "\nOptions:\n";
  // The timeout is passed for all three groups since every help function has the same signature;
  // the --timeout row is the one that reads it.
  out += OptionsHelp(OptionGroup::kGlobal, 20, kDefaultTimeoutMs);
  out += "Options of the embedded back-end (refused with --host):\n";
  out += OptionsHelp(OptionGroup::kEmbedded, 20, kDefaultTimeoutMs);
  out += "Options of the request subcommands:\n";
  out += CommonOptionsHelp(kDefaultTimeoutMs);
  out +=
      "\n"
      "Options may stand anywhere; \"--\" ends them, for an argument that\n"
      "begins with \"-\".\n"
      "\n"
      "TLS and proxies (the [http] table of the engine's settings file; see\n"
      "docs/requests.md, \"TLS to the back-end\"):\n"
      "  The engine speaks TLS on port 443 (--host NAME:443), or on any port\n"
      "  with tls = \"always\"; certificates and host names are checked.\n"
      "  ca_file / ca_path trust a private CA instead of the system store,\n"
      "  pinned_public_key = \"sha256//...\" pins the server's key, and\n"
      "  proxy = \"environment\" | \"none\" | URL (with no_proxy) picks the\n"
      "  proxy. A refused TLS exchange gives NoResponse; bek prints the\n"
      "  engine's reason (\"TLS: SSL certificate problem: ...\").\n"
      "\n"
      "Exit status:\n"
      "   0  Ok\n"
      "   1  the engine did not accept the request (not a request document)\n"
      "   2  the engine or the embedded back-end failed to start, or the\n"
      "      engine could not connect\n"
      "   3  no queued result within --timeout\n"
      "   0  also: cancelled by --cancel-after before the result came\n"
      "   4  --cancel-after: Cancel no longer found the request, and no\n"
      "      result came\n"
      "   5  demo: a step did not give the expected result\n"
      "   6  Ok, but no answer from the server in it (query: the table's\n"
      "      status is empty because no server answered)\n"
      "   7  Ok, but the server refused: its status in the data (\"0001\",\n"
      "      ...) is not the page's success status\n"
      "   8  config: the settings file has a problem\n"
      "  10 + result code, for a result other than Ok:\n"
      "      11 NoResponse, 12 BadParameters, 13 HttpError, 14 NotConnected,\n"
      "      15 NotPerformed, 19 AccountDenied\n"
      "  30  a result code outside that table\n"
      "  64  usage error\n";
  return out;
}

std::string SubcommandHelp(const Subcommand& sub) {
  std::string out = "bek " + std::string(sub.name) + " - " +
                    std::string(sub.summary) + "\n\nUsage: " + Usage(sub) +
                    "\n\n" + std::string(sub.details);
  // Compares with the full pair because a plain "&" would also be true for async, whose details
  // already explain --timeout.
  if ((sub.options & kSendOptions) == kSendOptions) {
    out += "\nOptions:\n";
    // A queued notice has a shorter wait of its own, so its help must quote that default and not
    // the general one.
    out +=
        CommonOptionsHelp(sub.id == SubcommandId::kNotice ? kDefaultNoticeWaitMs
                                                          : kDefaultTimeoutMs);
  }
  out +=
      "\nGlobal options (--host, --vdir, --json, ...) and exit status: "
      "bek --help\n";
  return out;
}

}  // namespace bek::cli
