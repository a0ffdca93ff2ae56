// `bek stats`: the statistics of a running bekobj-host, over the session
// bus.
#ifndef BEK_TOOLS_BEK_BUS_STATS_H_
#define BEK_TOOLS_BEK_BUS_STATS_H_

#include <cstdio>

namespace bek::cli {

// Calls Statistics on BEKObj.Application (session bus) and prints the table,
// or with `json` the text itself, to `out`; problems go to `err`. The exit
// status: kExitOk, or kExitEngineFailed when no host answered or its text
// could not be read.
int RunStats(bool json, std::FILE* out, std::FILE* err);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_BUS_STATS_H_
