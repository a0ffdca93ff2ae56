/*
 * Turns the command line into a HostOptions in one left-to-right pass, checking values as they are
 * read and stopping at the first bad one with a message in *error. The small parsers at the top
 * refuse trailing text and leave their output alone on failure. Options that shape a serving host
 * are also appended to options->forwarded, which main hands to ServiceFileText for the Exec line.
 * Rules that span two options are checked after the loop, so their order on the line does not
 * matter. JoinCommandLine rebuilds the whole line, switches included, for the engine's own scan.
 */
#include "host_options.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "cli_args.h"
#include "host_settings.h"
#include "metrics_address.h"

namespace bek::host {
namespace {

// Only the first character is skipped, so "-embedding" and "/EMBEDDING" match, while "--Embedding"
// leaves "-Embedding" to compare and does not.
bool IsAutomationSwitch(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
  const char* name = arg.c_str() + 1;
  return strcasecmp(name, "Embedding") == 0 ||
         strcasecmp(name, "Automation") == 0;
}

// Seconds, fractions allowed, at most one day.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  // On empty text strtod converts nothing and leaves end at the terminator, so the *end test below
  // would take it for 0.
  if (text.empty()) return false;
  // strtod sets errno on a range error but does not clear it on success; a stale value would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod accepts "nan" and "inf" without an error, and NaN would pass both range comparisons,
  // hence isfinite. Parts of a millisecond are cut off: "1.5" gives 1500 ms, "0.0004" gives 0.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(seconds) ||
      seconds < 0 || seconds > 86400) {
    return false;
  }
  *out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
  return true;
}

bool ParseUid(const std::string& text, uid_t* out) {
  // strtoull would skip leading blanks and take a sign, wrapping "-1" round to a huge number, so
  // the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The top value of uid_t is (uid_t)-1, which system calls use for "no id", so it is refused
  // along with anything larger. With a 32-bit uid_t, 4294967294 is the last id accepted. The test
  // comes before the cast, which would otherwise drop high bits.
  if (errno != 0 || end == nullptr || *end != '\0' ||
      value >= std::numeric_limits<uid_t>::max()) {
    return false;
  }
  *out = static_cast<uid_t>(value);
  return true;
}

// A decimal count from 1 to `high`.
bool ParseCount(const std::string& text, uint64_t high, uint64_t* out) {
  // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. As every
  // character is known to be a digit, strtoull needs no end pointer here.
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Twenty digits can still be too many for 64 bits, as 99999999999999999999 is; strtoull reports
  // that through errno.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value < 1 || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

// On failure *options keeps what was parsed before the bad argument, so use it only after true.
// When an option is repeated the last value wins, except that --allow-uid adds up; forwarded keeps
// every repeat in order, so parsing it again gives the same result.
bool ParseHostOptions(int argc, char** argv, HostOptions* options,
                      std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Neither stored nor forwarded; main passes these switches to the engine through
    // JoinCommandLine.
    if (IsAutomationSwitch(arg)) continue;
    // Takes the next argument whatever it looks like and moves i past it, so "--vdir --system"
    // sets vdir to "--system" and leaves system_bus alone.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--host") {
      if (!value(&options->host)) return false;
      // main reads an empty host as "do not connect", so an empty value is refused here rather
      // than silently ignored.
      if (options->host.empty()) {
        *error = "--host needs a value";
        return false;
      }
      // The rule Connect applies, and bek's.
      if (const auto problem = bek::cli::HostProblem(options->host)) {
        *error = "--host " + options->host + ": " + *problem;
        return false;
      }
      options->forwarded.insert(options->forwarded.end(), {arg, options->host});
    } else if (arg == "--vdir") {
      if (!value(&options->vdir)) return false;
      options->forwarded.insert(options->forwarded.end(), {arg, options->vdir});
    } else if (arg == "--config") {
      if (!value(&text)) return false;
      std::error_code absolute_error;
      // A relative name is resolved against the current directory. The error_code overload reports
      // a failure through absolute_error instead of throwing.
      const std::filesystem::path path =
          text.empty() ? std::filesystem::path()
                       : std::filesystem::absolute(text, absolute_error);
      if (text.empty() || absolute_error) {
        *error = "--config needs a file name";
        return false;
      }
      // Normalizing works on the text alone and does not touch the disk: from /srv/app,
      // "../x.toml" becomes /srv/x.toml whether or not it exists. The absolute form is forwarded,
      // not the typed one.
      options->config_file = path.lexically_normal().string();
      options->forwarded.insert(options->forwarded.end(),
                                {arg, options->config_file});
    } else if (arg == "--idle-time") {
      if (!value(&text)) return false;
      if (!ParseSeconds(text, &options->idle_time)) {
        *error = "--idle-time needs a number of seconds (0 to 86400)";
        return false;
      }
      // The typed text is forwarded, so "2.5" stays as written and is parsed again when the
      // registered host starts.
      options->forwarded.insert(options->forwarded.end(), {arg, text});
    } else if (arg == "--allow-uid") {
      if (!value(&text)) return false;
      uid_t uid = 0;
      if (!ParseUid(text, &uid)) {
        *error = "--allow-uid needs a numeric user id";
        return false;
      }
      options->allowed_uids.push_back(uid);
      options->forwarded.insert(options->forwarded.end(), {arg, text});
    } else if (arg == "--max-listed") {
      if (!value(&text)) return false;
      uint64_t count = 0;
      if (!ParseCount(text, kMaxListedLimit, &count)) {
        *error = "--max-listed needs a number from 1 to " +
                 std::to_string(kMaxListedLimit);
        return false;
      }
      // Set only when the option is given; main lets the settings file's value stand while the
      // optional is empty.
      options->max_listed = static_cast<std::size_t>(count);
      options->forwarded.insert(options->forwarded.end(), {arg, text});
    } else if (arg == "--max-pending-bytes") {
      if (!value(&text)) return false;
      uint64_t bytes = 0;
      if (!ParseCount(text, kMaxPendingBytesLimit, &bytes)) {
        *error = "--max-pending-bytes needs a number from 1 to " +
                 std::to_string(kMaxPendingBytesLimit);
        return false;
      }
      options->max_pending_bytes = bytes;
      options->forwarded.insert(options->forwarded.end(), {arg, text});
    } else if (arg == "--metrics") {
      if (!value(&text)) return false;
      const std::optional<std::string> address = MetricsListenAddress(text);
      if (!address) {
        *error = "--metrics needs HOST:PORT (or :PORT for 127.0.0.1)";
        return false;
      }
      options->metrics_address = *address;
      options->forwarded.insert(options->forwarded.end(), {arg, text});
    } else if (arg == "--system") {
      options->system_bus = true;
      options->forwarded.push_back(arg);
    } else if (arg == "--register") {
      // Not forwarded: a registered command line has to serve, not register again.
      options->do_register = true;
    } else if (arg == "--unregister") {
      options->do_unregister = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so a bad argument later on the line still fails and main
      // then exits with 2.
      options->help = true;
    } else {
      *error = "unknown argument: " + arg;
      return false;
    }
  }
  if (options->do_register && options->do_unregister) {
    *error = "--register and --unregister exclude each other";
    return false;
  }
  if ((options->do_register || options->do_unregister) && options->system_bus) {
    *error =
        "--register writes a session-bus service file; the system bus uses "
        "the installed policy file instead";
    return false;
  }
  return true;
}

// Arguments are not quoted, so {"--vdir", "a b"} gives "--vdir a b"; the result suits a scan for
// switches, not splitting back into argv. Without arguments it is empty.
std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

// The defaults quoted here are plain text: a change to kDefaultIdleTime, HostOptions or
// ClientLimits has to be repeated by hand.
std::string HostUsage() {
  return R"(usage: bekobj-host [--host HOST[:PORT]] [--vdir DIR] [--system]
                   [--idle-time SECONDS] [--allow-uid UID]... [--config FILE]
                   [--max-listed N] [--max-pending-bytes N]
                   [--metrics HOST:PORT] [-Embedding]
       bekobj-host --register [--host HOST[:PORT]] [--vdir DIR]
                   [--idle-time SECONDS] [--config FILE] [--max-listed N]
                   [--max-pending-bytes N]
       bekobj-host --unregister

Serves the BEKObj engine on D-Bus as BEKObj.Application, object
/BEKObj/Application, interface BEKObj.Application.

  --host HOST[:PORT]  back-end server to connect to at start-up
  --vdir DIR          its virtual directory (default bek)
  --system            serve on the system bus (needs the installed policy
                      file); calls from other user ids are refused
  --allow-uid UID     on the system bus, also serve this user id
  --idle-time SECONDS when started by the bus (-Embedding or -Automation,
                      last on the line), exit after this long with no
                      client and no outstanding request (default 60)
  --config FILE       the settings file (sets BEKOBJ_CONFIG for the engine;
                      without it the engine's search order applies); its
                      [host] table holds max_listed and max_pending_bytes
  --max-listed N      requests one client may have listed at a time; beyond
                      it ExecReq answers 1 (default 1024)
  --max-pending-bytes N
                      result data sent to one client and not yet released by
                      it; beyond it the client gets one Overflow signal and
                      no further results (default 67108864, 64 MiB)
  --metrics HOST:PORT serve the engine's statistics at http://HOST:PORT/metrics
                      in the Prometheus text format (off unless given;
                      :PORT serves on 127.0.0.1 only; another address is
                      open to whoever can reach it)
  --register          write the session-bus service file
                      ($XDG_DATA_HOME/dbus-1/services, else
                      ~/.local/share/dbus-1/services) and exit; the bus
                      must see the same XDG_DATA_HOME to find it
  --unregister        remove that file and exit
)";
}

}  // namespace bek::host
