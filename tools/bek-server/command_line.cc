/*
 * Reads the program's arguments in one pass from left to right. An argument that starts with "--"
 * is split at '=', then compared with the flags, the two text options and last the table of
 * numeric options. Values gather in a local CommandLine that is copied to the caller only after
 * the last argument has passed, so a failure leaves *out as it was. The first bad argument ends
 * the pass with a message in *error.
 */
#include "bek-server/command_line.h"

#include <charconv>
#include <optional>

namespace bek::server {
namespace {

// The member pointer lets one loop fill whichever field a row names. The max is inclusive; the
// lower bound, 0, is the same for every row and sits in ParseNumber.
struct NumberOption {
  const char* name;
  int CommandLine::*field;
  int max;
};

constexpr NumberOption kNumberOptions[] = {
    {"--port", &CommandLine::port, 65535},
    {"--latency", &CommandLine::latency_ms, 600000},
    {"--async-delay", &CommandLine::async_delay_ms, 3600000},
    // Ten years.
    {"--expiry-minutes", &CommandLine::expiry_minutes, 5256000},
};

bool ParseNumber(const std::string& text, int max, int* value) {
  int result = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars skips no blanks, takes no '+' and reports overflow as an error. It stops at the
  // first non-digit, so "80x" leaves end before last and is refused; "-1" parses and falls to the
  // sign check.
  auto [end, error] = std::from_chars(first, last, result);
  if (text.empty() || error != std::errc() || end != last || result < 0 ||
      result > max) {
    return false;
  }
  *value = result;
  return true;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                      std::string* error) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Only the first '=' splits, so "--data=a=b" gives the value "a=b".
    if (const std::size_t eq = name.find('=');
        name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Parsing goes on after help, so a bad option later in the list still makes the call fail.
    if (name == "--help" || name == "-h") {
      line.help = true;
      continue;
    }
    if (name == "--quiet") {
      if (inline_value) {
        *error = "--quiet takes no value";
        return false;
      }
      line.quiet = true;
      continue;
    }
    // Captures i by reference: taking the next argument moves the loop past it, so it is not read
    // as an option.
    auto take_value = [&](std::string* value) {
      if (inline_value) {
        *value = *inline_value;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      *value = args[++i];
      return true;
    };
    if (name == "--host" || name == "--data") {
      std::string value;
      if (!take_value(&value)) return false;
      // Catches "--host=" as well, which take_value accepts as an empty inline value.
      if (value.empty()) {
        *error = name + " needs a non-empty value";
        return false;
      }
      (name == "--host" ? line.host : line.data_file) = value;
      continue;
    }
    bool matched = false;
    for (const NumberOption& option : kNumberOptions) {
      if (name != option.name) continue;
      matched = true;
      std::string value;
      if (!take_value(&value)) return false;
      if (!ParseNumber(value, option.max, &(line.*option.field))) {
        *error = name + " needs a number from 0 to " +
                 std::to_string(option.max) + ", not '" + value + "'";
        return false;
      }
    }
    if (!matched) {
      *error = "unknown option '" + args[i] + "'";
      return false;
    }
  }
  *out = line;
  return true;
}

// The defaults in this text are written by hand and must be kept equal to the initializers in
// CommandLine.
std::string UsageText() {
  return R"(usage: bek-server [options]

Reference back-end for BEKObj: answers the engine's pages
(http://HOST:PORT/<vdir>/<page>.aspx?...) from in-memory accounts.

  --host HOST            address to listen on (default 127.0.0.1)
  --port N               port; 0 picks a free one (default 0)
  --data FILE            load accounts from FILE instead of the sample data
  --latency MS           delay added to every answer (default 0)
  --async-delay MS       time until an asynchronous query is ready; 0 answers
                         at once (default 6000)
  --expiry-minutes N     table answers expire N minutes from now (default 10;
                         an "expiry" line in the data file overrides it)
  --quiet                no request log on standard output
  --help                 this text

Prints "listening on HOST:PORT" once ready; stops on SIGINT or SIGTERM.
)";
}

}  // namespace bek::server
