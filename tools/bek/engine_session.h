// The engine as `bek` drives it: through the exported surface of
// libBEKObj.so only.
#ifndef BEK_TOOLS_BEK_ENGINE_SESSION_H_
#define BEK_TOOLS_BEK_ENGINE_SESSION_H_

#include <bekobj/bekobj.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "result_view.h"

namespace bek::cli {

using Clock = std::chrono::steady_clock;

// The directory of the engine's log files (BEKGetLogDirectory): the one in
// use while the engine runs, else the one it would choose now. "" when the
// engine names none.
std::string EngineLogDirectory();

// One result as the engine delivered it, copied out of the callback.
struct Delivery {
  int32_t cmd = 0;
  uint32_t cookie = 0;
  int32_t result = 0;
  bool has_data = false;
  Bytes data;
  Clock::time_point at;
};

// The in-process sink registered with AddNotifyInProc. OnResult runs on the
// engine's worker and poll threads, possibly several at once; it copies the
// block (which stays the engine's) and queues the copy for the waiting
// thread. Must outlive BEKFiniData, after which no delivery can come.
class ResultSink final : public IBEKNotify2 {
 public:
  ResultSink() = default;
  ResultSink(const ResultSink&) = delete;
  ResultSink& operator=(const ResultSink&) = delete;
  ~ResultSink() = default;

  void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                unsigned char* data, int32_t& length) override;

  // Takes out the first delivery for `cookie` (any cookie when none is
  // given), waiting until `deadline` for one to come. Nothing on time-out.
  std::optional<Delivery> WaitFor(std::optional<uint32_t> cookie,
                                  Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Guarded by mutex_.
  std::deque<Delivery> deliveries_;
};

// The engine's lifetime in this process, from BEKInitData to BEKFiniData,
// with one sink registered from the first queued request on. At most one exists
// at a time (the engine is a process-wide object). Used from the main thread
// only.
class EngineSession {
 public:
  // BEKInitData and BEKConnect(host, vdir). Null with
  // *error naming the step that failed; whatever was started is stopped
  // again.
  static std::unique_ptr<EngineSession> Start(const std::string& host,
                                              const std::string& vdir,
                                              std::string* error);
  // RemoveNotifyInProc, BEKDisConnect, BEKFiniData.
  ~EngineSession();

  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  struct SyncResult {
    int32_t facade = 0;  // GetData's answer: S_OK executed, else not
    int32_t result = 0;
    bool has_data = false;
    Bytes data;
  };
  // GetData on the calling thread; the engine's block is copied and freed.
  SyncResult GetData(const std::string& request);

  // AddNotifyInProc (once), NewCookie and ExecReq. 0 when queued (*cookie
  // then names the request), else the facade's non-zero answer with
  // *refused_by naming the call that gave it.
  int32_t Submit(const std::string& request, uint32_t* cookie,
                 std::string* refused_by);
  std::optional<Delivery> WaitFor(std::optional<uint32_t> cookie,
                                  Clock::time_point deadline) {
    return sink_.WaitFor(cookie, deadline);
  }
  int32_t Cancel(uint32_t cookie) { return app_.Cancel(cookie); }
  int32_t Release(uint32_t cookie) { return app_.ReleaseReq(cookie); }

 private:
  EngineSession() = default;

  CApplication2 app_;
  ResultSink sink_;
  uint32_t sink_cookie_ = 0;
  bool sink_registered_ = false;
  bool connected_ = false;
};

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_ENGINE_SESSION_H_
