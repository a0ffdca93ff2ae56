// Carrying out one request through the engine, synchronously or queued.
#ifndef BEK_TOOLS_BEK_RUN_REQUEST_H_
#define BEK_TOOLS_BEK_RUN_REQUEST_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli_args.h"
#include "engine_session.h"
#include "output.h"

namespace bek::cli {

struct RequestSpec {
  std::string command;  // the subcommand's name, for the output
  int32_t cmd = 0;      // the request's command number, to decode the data
  std::string xml;
  bool queued = false;
  int64_t timeout_ms = kDefaultTimeoutMs;
  std::optional<int64_t> cancel_after_ms;
  // Take the first delivery for any cookie, and end with kNoResult when none
  // comes (a data-ready notice).
  bool any_delivery = false;
};

// Called on the waiting thread about every 100 ms while a queued request
// waits, with the time since it was submitted.
using WaitTick = std::function<void(int64_t elapsed_ms)>;

// GetData, or ExecReq and a wait for the callback (Cancel at
// cancel_after_ms, giving up at timeout_ms). A queued request's task is
// released once its result is in, so the engine can drop it.
Outcome RunRequest(EngineSession& engine, const RequestSpec& request,
                   const WaitTick& tick = {});

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_RUN_REQUEST_H_
