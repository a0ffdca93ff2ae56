// The host's own bounds per client, from the [host] table of the settings
// file that the engine reads too, and from the command line on top.
#ifndef BEK_TOOLS_BEKOBJ_HOST_HOST_SETTINGS_H_
#define BEK_TOOLS_BEKOBJ_HOST_HOST_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bek::host {

// Bounds on what one client may hold in the host and the engine.
struct ClientLimits {
  // [host] max_listed: requests one client may have listed at a time (queued
  // and not yet released or cancelled); beyond it ExecReq answers 1.
  std::size_t max_listed = 1024;
  // [host] max_pending_bytes: result data sent to one client and not yet
  // released by it. A client that would go beyond it gets no further Result
  // signals (one Overflow signal instead).
  uint64_t max_pending_bytes = uint64_t{64} << 20;
};

// Accepted ranges, for the settings file and the command line alike.
inline constexpr std::size_t kMaxListedLimit = std::size_t{1} << 20;
inline constexpr uint64_t kMaxPendingBytesLimit = uint64_t{1} << 40;

// The settings file the engine would read now, as its settings report
// (BEKGetSettings) names it; the engine's search, first found wins: the file
// BEKOBJ_CONFIG names (made absolute; nothing else is looked for then);
// bekobj.toml beside libBEKObj.so; $XDG_CONFIG_HOME/bekobj/bekobj.toml (an
// absolute XDG_CONFIG_HOME; else ~/.config/bekobj/bekobj.toml);
// /etc/bekobj/bekobj.toml. "" when there is none. Reads the environment:
// call it before any thread starts.
std::string FindSettingsFile();

// Reads the [host] table of the TOML file at `path` into *limits. Every other
// table is the engine's and is left alone. A problem (a file that cannot be
// read or parsed, an unknown key of [host], a value of the wrong type or out
// of range) is appended to *problems as one line naming the file and the
// line or key; a bad key keeps the value it had.
void ReadHostTable(const std::string& path, ClientLimits* limits,
                   std::vector<std::string>* problems);

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_HOST_SETTINGS_H_
