// `bek demo`: a walk through the engine, one step at a time.
#ifndef BEK_TOOLS_BEK_DEMO_H_
#define BEK_TOOLS_BEK_DEMO_H_

#include <cstdio>
#include <string>

#include "embedded_server.h"
#include "engine_session.h"

namespace bek::cli {

// Runs the steps against an engine connected to `host` and prints each with its
// real result on `out`, progress on `progress` (redrawn in place when
// `progress_live`). `server` is the embedded back-end, or null when the
// engine talks to another one (then request counts are not shown and not
// checked). Returns 0 when every step gave the result the walk expects,
// else kExitDemoUnexpected.
int RunDemo(EngineSession& engine, const std::string& host,
            const EmbeddedServer* server, std::FILE* out, std::FILE* progress,
            bool progress_live);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_DEMO_H_
