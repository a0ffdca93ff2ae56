// One engine run through the exported surface, for tests that start the
// engine with a settings file of their own: started with `toml` as its
// settings file (and, when given, its log in `log_dir`), a recording sink
// registered, connected to `host_port`; stopped on destruction. One at a time
// per process, on the test's thread.
//
//   EngineRun engine("[engine]\nworkers = 2\n", server.HostPort(),
//                    std::nullopt);
//   ASSERT_TRUE(engine.ok());
//   EXPECT_EQ(engine.Get(request), 0);
#ifndef BEKOBJ_TESTS_SUPPORT_ENGINE_RUN_H_
#define BEKOBJ_TESTS_SUPPORT_ENGINE_RUN_H_

#include <bekobj/bekobj.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/recording_sink.h"

namespace bek::testing {

class EngineRun {
 public:
  // `log_dir` names BEKOBJ_LOG_DIR for the start; nullopt leaves it unset.
  EngineRun(const std::string& toml, const std::string& host_port,
            std::optional<std::string> log_dir);
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Started and connected.
  bool ok() const { return started_ && connected_; }
  CApplication2& app() { return app_; }
  RecordingSink& sink() { return sink_; }

  // GetData's command result, and how long the call took when `took` is
  // given. The block is freed.
  int32_t Get(const std::string& request,
              std::chrono::milliseconds* took = nullptr);

 private:
  bool started_ = false;
  bool connected_ = false;
  CApplication2 app_;
  RecordingSink sink_;
  uint32_t sink_cookie_ = 0;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_ENGINE_RUN_H_
