// The engine as a D-Bus service: one object, BEKObj.Application, whose
// methods forward to CApplication2 and whose Result signal carries each result
// of a queued request to the bus client that queued it, and to no other.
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

#include "host_settings.h"
#include "job_strand.h"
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
  // The loop's thread: runs what was posted, at most `max` items, so that
  // the loop gets back to the bus between batches. True when work is left
  // (the fd stays readable then).
  bool RunPosted(std::size_t max);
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
  // Bounds per client.
  ClientLimits limits;
  // Threads for GetData calls, and how many calls may wait for one.
  std::size_t data_threads = 16;
  std::size_t max_waiting_calls = 1024;
  // Threads that run the clients' ExecReq, Cancel and ReleaseReq (each
  // client's in order, the clients taking turns).
  std::size_t request_threads = 4;
  // Cancel and ReleaseReq calls of one client waiting for their turn.
  std::size_t max_waiting_cookie_calls = 4096;
  // How long shut-down waits for calls still running in the engine.
  std::chrono::milliseconds stop_bound{5000};
};

// Lives on the main thread, which runs Start, Run and Shutdown and is the bus
// loop's thread: every sdbus object, the client table and the request table
// are touched there only. The engine's threads reach the host through the
// result sink, which only posts to the loop queue; the worker pools post
// their answers there too.
//
// Who gets a result. The host never hands a client's cookie to the engine:
// each queued request gets an engine cookie of the host's own, never used
// for another request (until the 32-bit count wraps, and then only once the
// old one is gone), and the request table binds it to the connection that
// queued it and that connection's cookie when ExecReq is called. A result is
// sent to that binding or dropped; it is never looked up by the client's
// cookie. A client's cookie still belongs to one client at a time, as the
// facade's callers expect: while a client holds it, and after a client left
// until the engine has released every request of it that carried it.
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
  // One request a client queued, under its engine cookie.
  struct Request {
    std::string client;   // unique name of the connection that queued it
    uint32_t cookie = 0;  // that client's cookie
    // Result data sent to the client for it and not released yet.
    std::size_t sent_bytes = 0;
    bool queued = false;     // the engine took it (ExecReq answered 0)
    bool answered = false;   // a result came, sent or dropped
    bool cancelled = false;  // the client cancelled it before its result
  };

  struct QueuedSignal {
    sdbus::Signal signal;
    std::size_t bytes = 0;  // its data, roughly what it costs to write
  };

  struct Client {
    uid_t uid = 0;
    // Runs this client's ExecReq, Cancel and ReleaseReq in arrival order.
    std::shared_ptr<JobStrand> strand;
    // The engine cookies of this client's requests, by its own cookie, in
    // the order they were queued. Their number is what it has listed.
    std::map<uint32_t, std::deque<uint32_t>> requests;
    std::size_t listed = 0;
    uint64_t pending_bytes = 0;
    std::size_t waiting_cookie_calls = 0;
    // Result and Overflow signals made for this client and not yet handed
    // to the bus connection, oldest first (see FlushSignals).
    std::deque<QueuedSignal> outgoing;
    // Went over max_pending_bytes: no Result signal any more, every
    // ExecReq answers 1, each result is dropped and its request released.
    bool overflowed = false;
  };

  // A client's cookie and who may use it.
  struct CookieHold {
    std::string client;
    // The client has left; the engine is still releasing its requests.
    bool departed = false;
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

  void ExportObject();
  // The calling client's unique name, entered in the client table; throws
  // sdbus::Error (access denied, shutting down) to refuse the call.
  std::string Admit(const sdbus::Message& message);
  bool UidAllowed(uid_t uid) const;

  void OnExecReq(sdbus::MethodCall call);
  void OnGetData(sdbus::MethodCall call);
  void OnCookieCall(StatusResult&& result, uint32_t cookie, bool release);
  int32_t OnConnect(const std::string& host, const std::string& vdir);
  void OnNameOwnerChanged(sdbus::Message& message);
  void DeliverResult(int32_t cmd, uint32_t engine_cookie, int32_t result,
                     std::vector<uint8_t> data);

  // The engine's ExecReq of `engine_cookie`, for `client`, has answered
  // `status`.
  void ExecReqDone(const std::string& client, uint32_t engine_cookie,
                   int32_t status, uint64_t reply_id);
  // A Cancel or ReleaseReq has run: the engine found none of `gone` any
  // more, and `hit` (when not 0) answered 0.
  void CookieCallDone(const std::string& client, bool release,
                      const std::vector<uint32_t>& gone, uint32_t hit,
                      uint64_t reply_id);
  // The result for `current` would take the client over its byte bound:
  // from now on it gets no results, and one Overflow signal says so.
  void Overflow(const std::string& name, Client* client, uint32_t current);
  // A fresh engine cookie, not bound to any listed request.
  uint32_t NextEngineCookie();
  // Takes a request out of the tables (the engine has let it go, or is
  // being told to); frees its client's cookie with the last request on it.
  void ForgetRequest(uint32_t engine_cookie);
  // ReleaseReq of `engine_cookie` on the client's strand; the answer does
  // not matter.
  void ReleaseInEngine(Client* client, uint32_t engine_cookie);
  // Submits a job and counts it as outstanding until `done` has run on the
  // loop. False when the pool refused it.
  bool SubmitJob(WorkerPool* pool, std::function<std::function<void()>()> job);
  bool PostJob(JobStrand* strand, std::function<std::function<void()>()> job);
  std::function<void()> WrapJob(std::function<std::function<void()>()> job);
  void ReplyStatus(uint64_t reply_id, int32_t status);

  // Queues a signal for `name`, after the ones already waiting for it.
  void QueueSignal(const std::string& name, Client* client,
                   sdbus::Signal signal, std::size_t bytes);
  // Hands waiting signals to the connection, one client's at a time in
  // turn, while the connection's own write queue is empty and for at most
  // kFlushBytes per call. So the bytes written ahead of a method's reply
  // are at most what the socket holds plus one batch: a client with a
  // backlog of results delays the answers to others by no more than that,
  // and the other clients' results by one signal per turn. True when
  // signals are still waiting and the connection could take more now.
  bool FlushSignals();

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
  // Every request a client has listed, by engine cookie.
  std::unordered_map<uint32_t, Request> requests_;
  uint32_t next_engine_cookie_ = 1;
  std::unordered_map<uint32_t, CookieHold> cookie_holds_;
  // Clients with signals waiting, in the order they get their next turn.
  std::deque<std::string> signal_turns_;
  // Calls waiting for their answer, by job number.
  std::unordered_map<uint64_t, sdbus::MethodCall> data_replies_;
  std::unordered_map<uint64_t, StatusResult> status_replies_;
  uint64_t next_job_ = 1;
  // Jobs submitted whose answer has not been handled on the loop yet.
  std::size_t outstanding_jobs_ = 0;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;

  // Turns of the clients' strands; at most one per client waits here.
  WorkerPool request_pool_;
  WorkerPool data_pool_;
};

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_BUS_HOST_H_
