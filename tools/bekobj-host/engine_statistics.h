// The engine's statistics text, read whole through BEKGetStatistics.
#ifndef BEK_TOOLS_BEKOBJ_HOST_ENGINE_STATISTICS_H_
#define BEK_TOOLS_BEKOBJ_HOST_ENGINE_STATISTICS_H_

#include <string>

namespace bek::host {

// The JSON text of BEKGetStatistics, asked again with more room when the
// figures grew between the calls; empty when the engine gave none. Never
// waits for an engine thread; any thread.
std::string EngineStatistics();

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_ENGINE_STATISTICS_H_
