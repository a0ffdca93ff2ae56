// The command line of bekobj-host.
#ifndef BEK_TOOLS_BEKOBJ_HOST_HOST_OPTIONS_H_
#define BEK_TOOLS_BEKOBJ_HOST_HOST_OPTIONS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bek::host {

// How long a host started by the bus waits with no client and no outstanding
// request before it exits.
inline constexpr std::chrono::milliseconds kDefaultIdleTime{60000};

struct HostOptions {
  // --host HOST[:PORT] and --vdir DIR: BEKConnect at start-up when host is
  // not empty.
  std::string host;
  std::string vdir = "bek";
  // --config FILE: the engine's settings file (named to it as
  // BEKOBJ_CONFIG), whose [host] table the host reads too; absolute, so that
  // a registered host finds it too. Empty when not given.
  std::string config_file;
  bool system_bus = false;
  bool do_register = false;
  bool do_unregister = false;
  bool help = false;
  std::chrono::milliseconds idle_time = kDefaultIdleTime;
  // Further user ids whose calls are served on the system bus (the host's
  // own user id always is).
  std::vector<uid_t> allowed_uids;
  // --max-listed N and --max-pending-bytes N, over the [host] table's keys.
  std::optional<std::size_t> max_listed;
  std::optional<uint64_t> max_pending_bytes;
  // --metrics HOST:PORT: where /metrics is served (MetricsListenAddress's
  // form); empty: not served.
  std::string metrics_address;
  // Every option given on the command line except the automation switches,
  // in order, for the Exec line that --register writes.
  std::vector<std::string> forwarded;
};

// Parses argv[1..]. The automation switches ("-Embedding", "/Automation",
// any letter case) are accepted and left to BEKProcessCmdLine. False with
// *error set on a bad line.
bool ParseHostOptions(int argc, char** argv, HostOptions* options,
                      std::string* error);

// argv[1..] joined with single blanks: the command line the engine's switch
// scan reads.
std::string JoinCommandLine(int argc, char** argv);

// The --help text.
std::string HostUsage();

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_HOST_OPTIONS_H_
