/*
 * Starts the engine with a temporary settings file and log variable in place, then registers the
 * sink and connects, and stops the engine on destruction. Requests go through GetData on the
 * caller's thread, and the block it hands back is released before the result is returned.
 */
#include "support/engine_run.h"

#include <utility>

#include "support/scoped_env.h"
#include "support/settings_file.h"

namespace bek::testing {

EngineRun::EngineRun(const std::string& toml, const std::string& host_port,
                     std::optional<std::string> log_dir) {
  {
    // The engine reads both only in BEKInitData.
    ScopedSettingsFile settings(toml);
    ScopedEnv log_env("BEKOBJ_LOG_DIR", std::move(log_dir));
    started_ = BEKInitData() == 1;
  }
  if (!started_) return;
  app_.AddNotifyInProc(&sink_, &sink_cookie_);
  connected_ = BEKConnect(host_port.c_str(), "vd") == 1;
}

EngineRun::~EngineRun() { BEKFiniData(); }

int32_t EngineRun::Get(const std::string& request,
                       std::chrono::milliseconds* took) {
  // Stays -1 if GetData returns without storing a command result.
  int32_t result = -1;
  unsigned char* data = nullptr;
  int32_t length = 0;
  const auto start = std::chrono::steady_clock::now();
  app_.GetData(request, &result, &data, length);
  if (took != nullptr) {
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
  BEKFreeData(data);
  return result;
}

}  // namespace bek::testing
