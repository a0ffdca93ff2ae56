// The token poll manager: follows queued asynchronous queries from
// submission to delivery.
#ifndef BEKOBJ_ASYNC_TOKEN_PEAK_MGR_H_
#define BEKOBJ_ASYNC_TOKEN_PEAK_MGR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/observer.h"
#include "async/token_queue.h"
#include "engine/constants.h"
#include "threads/timer_thread.h"

namespace bek {

class CBEKTask;
class CHttpClient;
class CToken;

// The poll interval of a manager made without one: kPollIntervalMs unless a
// test has shortened or lengthened it. Read when a manager is constructed,
// so a change applies to the engine's manager made by the next BEKInitData.
// Any thread; 0 restores kPollIntervalMs.
uint32_t DefaultPollIntervalMs();
void SetDefaultPollIntervalForTesting(uint32_t ms);

// Owned by CBEKObjApp (one instance); created, Started and Attached to the
// request manager by BEKInitData, Stopped and destroyed by BEKFiniData.
//
// Threads that call in: worker threads (Claim), the manager's own timer
// thread (OnTimer), host threads (CancelFor, Start, Stop, Attach, Detach).
//
// Locking. lock_ is re-entrant and is held across a whole Claim, tick or
// CancelFor, including the HTTP requests made inside it and the delivery to
// the observers (Notify -> IObServer::Update -> the notification manager ->
// the client's sinks). So at most one asynchronous-query request is in flight
// at a time, and one operation may wait for another's request (up to the
// request time-out). Under lock_ the engine takes the notification registry,
// the allowed-account set's lock and task flag locks; never the request
// manager's list lock. lifecycle_lock_ serializes Start and Stop and is taken
// before lock_; ticks never take it.
//
// What can and cannot deadlock:
// - A sink that, from inside its OnResult, cancels or releases its request
//   (reaching CancelFor) or makes a new queued request on the same thread
//   takes lock_ again on that thread; the re-entrant lock lets it through.
//   The token being delivered has already left the queue, so CancelFor finds
//   no token for it and answers false, and nothing of it is touched after the
//   delivery returns.
// - A sink called on the timer thread (or a worker thread) that blocks until
//   some other thread has done something, while that other thread is blocked
//   in CancelFor, Claim or Detach waiting for lock_, deadlocks: the delivery
//   holds lock_ until the sink returns. A sink must therefore not wait for a
//   thread that may be calling into the engine (for instance a synchronous
//   hand-off to a host thread that itself calls Cancel or ReleaseReq); it
//   may queue the work and return.
// - Stop stops the timer before it takes lock_, so a tick waiting for lock_
//   can finish. A tick blocked in an HTTP request is aborted by the timer
//   thread's stop token. A tick still running after the stop bound (a sink
//   that never returns) makes the timer abandon its thread; Stop then
//   leaves the tokens, the client and the last data alone instead of waiting
//   for lock_ or freeing what the abandoned tick may still touch, and the
//   manager itself must then be leaked, not destroyed.
// - A host thread in CancelFor has no stop token: if a tick or claim holds
//   lock_ on a server that does not answer, CancelFor waits for that request
//   to end (its time-out, or the stop of the thread making it).
class CTokenPeakMgr : public ISubject, public ITimerThreadRunnable {
 public:
  // `poll_interval_ms` is the timer's delay between ticks; the engine uses
  // the default (kPollIntervalMs), tests a shorter one (or a long one and
  // call OnTimer themselves).
  explicit CTokenPeakMgr(uint32_t poll_interval_ms = DefaultPollIntervalMs());
  // Stops the manager if it still runs.
  ~CTokenPeakMgr() override;
  CTokenPeakMgr(const CTokenPeakMgr&) = delete;
  CTokenPeakMgr& operator=(const CTokenPeakMgr&) = delete;

  // Creates and opens the manager's own HTTP client (a client that does not
  // open answers every request with no status) and starts the poll timer.
  // Does nothing when a client already exists. Returns true; false only
  // when memory runs out.
  bool Start();

  // Stops and destroys the timer first, without lock_ (a tick in progress is
  // waited for up to the stop bound), then under lock_ destroys every token,
  // releases the last data and closes the client. Safe to call twice. When
  // the timer thread had to be abandoned, Stop returns without touching
  // anything the tick may use, and so does every later Stop; the owner must
  // then leak the manager (see AbandonedThreadCount()).
  void Stop();

  // The observer list is guarded by lock_, so Attach and Detach wait for a
  // delivery running on another thread. Observers are not owned and must
  // stay alive until detached or until the manager is destroyed.
  void Attach(IObServer* observer) override;
  void Detach(IObServer* observer) override;
  // Calls every observer's Update in attachment order. REQUIRES: lock_ held
  // by the calling thread, the last-delivery values set.
  void Notify() override;

  // Offered every queued task before it is dispatched (worker thread). Takes
  // over command 4 (submits the query and follows it with a token) and
  // command 7 with exactly one parameter (a data-ready notice for that query
  // id). True when the task was taken over: the caller then neither
  // dispatches nor delivers it. `task` must stay alive for the call.
  bool Claim(CBEKTask* task);

  // Drops the token following `task`, cancelling a pending query on the
  // server (one asynccancel request). False when no token followed the task,
  // when it was still at command 4 (no request is made) or when the server
  // did not confirm; true when it answered "0020".
  bool CancelFor(CBEKTask* task);

  // The last-delivery values, for the observers' Update (which runs under
  // lock_). The data stays owned by the manager and is released at the next
  // delivery or at Stop: an observer copies it.
  const unsigned char* GetLastData() const;
  int32_t GetLastLength() const;
  uint32_t GetLastCookie() const;
  int32_t GetLastResult() const;
  int32_t GetLastCmd() const;

  // ITimerThreadRunnable. OnTimer is the tick: it polls the first token
  // (one request), delivers its data when ready, moves it to the back of the
  // queue while it is pending and drops it on any other answer. 1 when the
  // queue was empty (no request), else 0. Tests may call it directly.
  int32_t OnTimerStart() override;
  int32_t OnTimer() override;
  int32_t OnTimerEnd() override;

  // The client tokens use for their requests; null before Start and after
  // Stop. REQUIRES: lock_ held.
  CHttpClient* GetHttpClient() const;

  // Tokens being followed (diagnostics and tests).
  size_t QueuedCount() const;

 private:
  // REQUIRE: lock_ held.
  bool SubmitQuery(CBEKTask* task);
  bool DataReady(CBEKTask* task);
  void SetLast(const CToken& token, int32_t status);
  void ReleaseLast();

  const uint32_t poll_interval_ms_;

  // Guarded by lifecycle_lock_ (Start and Stop only).
  std::mutex lifecycle_lock_;
  std::unique_ptr<CTimerThread> timer_;
  // Set when Stop had to abandon the timer thread; later Stops do nothing.
  bool abandoned_ = false;

  // Re-entrant; see the class comment. Lock order: lifecycle_lock_, then
  // lock_, then the locks the engine takes under it.
  mutable std::recursive_mutex lock_;

  // Guarded by lock_.
  std::vector<IObServer*> observers_;
  std::unique_ptr<CHttpClient> client_;
  CTokenQueue queue_;
  std::unique_ptr<unsigned char[]> last_data_;
  int32_t last_length_ = 0;
  uint32_t last_cookie_ = 0;
  int32_t last_result_ = 0;
  int32_t last_cmd_ = 0;
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_TOKEN_PEAK_MGR_H_
