// The engine as a D-Bus service: one object, BEKObj.Application, whose
// methods forward to CApplication2 and whose Result signal carries each result
// of a queued request to the bus client that queued it.
#ifndef BEK_TOOLS_BEKOBJ_HOST_BUS_HOST_H_
#define BEK_TOOLS_BEKOBJ_HOST_BUS_HOST_H_

#include <bekobj/bekobj.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "worker_pool.h"

namespace bek::host {

// Hands closures from any thread to the bus loop's thread, which alone
// touches the bus connection. Wakes the loop through an eventfd.
class LoopQueue {
 public:
  LoopQueue();
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Any thread. Dropped once Close() has run.
  void Post(std::function<void()> work);
  // The loop's thread: runs everything posted so far.
  void RunPosted();
  // The loop's thread: later posts are dropped.
  void Close();
  // Readable while work is waiting; the loop polls it.
  int fd() const { return event_fd_; }

 private:
  // Constant after construction.
  int event_fd_ = -1;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> work_;
  bool closed_ = false;
};

struct BusHostConfig {
  bool system_bus = false;
  // Started by the bus on demand: exit after idle_time with no client and no
  // outstanding request.
  bool automation = false;
  std::chrono::milliseconds idle_time{60000};
  // On the system bus, the user ids served besides the host's own.
  std::vector<uid_t> allowed_uids;
  // Threads for GetData calls, and how many calls may wait for one.
  std::size_t data_threads = 16;
  std::size_t max_waiting_calls = 1024;
  // How long shut-down waits for calls still running in the engine.
  std::chrono::milliseconds stop_bound{5000};
};

// Lives on the main thread, which runs Start, Run and Shutdown and is the bus
// loop's thread: every sdbus object and the client table are touched there
// only. The engine's threads reach the host through the result sink, which
// only posts to the loop queue; the worker pools post their answers there too.
//
// Requires BEKInitData before Start; the caller runs BEKFiniData after
// Shutdown.
class BusHost {
 public:
  explicit BusHost(BusHostConfig config);
  ~BusHost();
  BusHost(const BusHost&) = delete;
  BusHost& operator=(const BusHost&) = delete;

  // Connects to the bus, registers the sink with the engine, exports the
  // object and claims the well-known name. False with *error set.
  bool Start(std::string* error);

  // Serves until a signal arrives on `signal_fd` (a signalfd for SIGTERM and
  // SIGINT), the idle time runs out (automation only) or the bus connection
  // fails. Returns 0, or 1 on a bus failure.
  int Run(int signal_fd);

  // Releases the name, stops the pools and unregisters the sink. False when
  // a call was still running in the engine at the stop bound: the caller must
  // then leave the engine as it is and exit at once.
  bool Shutdown();

 private:
  struct Client {
    uid_t uid = 0;
    // Request cookies this client has queued, with the number of its listed
    // requests that carry each.
    std::map<uint32_t, int> cookies;
  };

  class ResultSink final : public IBEKNotify2 {
   public:
    ResultSink(BusHost* host, LoopQueue* queue) : host_(host), queue_(queue) {}
    // Engine threads: copies the block and posts the delivery.
    void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                  unsigned char* data, int32_t& length) override;

   private:
    BusHost* const host_;
    LoopQueue* const queue_;
  };

  using StatusResult = sdbus::Result<int32_t>;
  using DataResult = sdbus::Result<int32_t, int32_t, std::vector<uint8_t>>;

  void ExportObject();
  // The calling client's unique name, entered in the client table; throws
  // sdbus::Error (access denied, shutting down) to refuse the call.
  std::string Admit();
  bool UidAllowed(uid_t uid) const;

  int32_t OnExecReq(const std::string& request, uint32_t cookie);
  void OnGetData(DataResult&& result, std::string request);
  void OnCookieCall(StatusResult&& result, uint32_t cookie, bool release);
  void OnNameOwnerChanged(sdbus::Message& message);
  void DeliverResult(int32_t cmd, uint32_t cookie, int32_t result,
                     std::vector<uint8_t> data);
  // A Cancel or ReleaseReq for `client` has answered `status`.
  void CookieCallDone(const std::string& client, uint32_t cookie, bool release,
                      int32_t status);
  void ForgetCookie(const std::string& client, uint32_t cookie, bool all);
  // Submits a job and counts it as outstanding until `done` has run on the
  // loop. False when the pool refused it.
  bool SubmitJob(WorkerPool* pool, std::function<std::function<void()>()> job);

  bool Idle() const;

  // Constant after construction.
  const BusHostConfig config_;
  const uid_t own_uid_;

  LoopQueue queue_;
  ResultSink sink_{this, &queue_};

  // Touched by the loop's thread only.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  bool name_owned_ = false;
  bool sink_registered_ = false;
  uint32_t sink_cookie_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::string, Client> clients_;
  // Which client holds each queued cookie; results go there only.
  std::unordered_map<uint32_t, std::string> cookie_owner_;
  // GetData calls waiting for their answer, by job number.
  std::unordered_map<uint64_t, DataResult> data_replies_;
  std::unordered_map<uint64_t, StatusResult> status_replies_;
  uint64_t next_job_ = 1;
  // Jobs submitted whose answer has not been handled on the loop yet.
  std::size_t outstanding_jobs_ = 0;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;

  // Cancel and ReleaseReq, one at a time in arrival order, so that a call
  // never overtakes the releases made for a client that left before it.
  WorkerPool control_pool_{1, 1u << 16};
  WorkerPool data_pool_;
};

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_BUS_HOST_H_
