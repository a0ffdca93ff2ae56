// The token poll manager: follows queued asynchronous queries from
// submission to delivery.
#ifndef BEKOBJ_ASYNC_TOKEN_PEAK_MGR_H_
#define BEKOBJ_ASYNC_TOKEN_PEAK_MGR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/observer.h"
#include "async/token_queue.h"
#include "base/block.h"
#include "base/engine_settings.h"
#include "base/mutex.h"
#include "http/client_pool.h"
#include "threads/jt_thread_pool.h"
#include "threads/timer_thread.h"

namespace bek {

class IAsyncTask;
class CHttpClient;
class HttpTransport;
class CToken;

// How often the timer polls the server for the listed tokens without
// settings (poll_interval_ms of EngineSettings).
inline constexpr uint32_t kPollIntervalMs = 5000;

// Owned by CBEKObjApp (one instance); created, Started and Attached to the
// request manager by BEKInitData, Stopped and destroyed by BEKFiniData.
//
// Threads that call in: worker threads (Claim), the manager's own timer
// thread (OnTimer), host threads (CancelFor, Start, Stop, Attach, Detach);
// the manager's cancel thread runs the server cancellations CancelFor hands
// it.
//
// Locking. lock_ guards the token list (the queue and the tokens whose
// exchange is in flight), the observer list and the last-delivery values,
// and is held for those list operations only: never across an HTTP exchange
// and never across a delivery. Under it only task flag locks are taken. So
// nothing that calls in ever waits for a server: Claim of a query waits for
// nobody else's exchange, CancelFor returns at once, and a tick blocked on a
// server that does not answer blocks nothing but itself.
//
// Tokens. A token is at any moment in exactly one place, and only the thread
// that has it there touches it (the hand-over goes through lock_):
// - in the queue, waiting for a tick;
// - in flight on one thread (a worker submitting it or checking it for a
//   notice, the timer thread polling it), listed in in_flight_ by its task so
//   that CancelFor can mark it withdrawn;
// - on the cancel thread's queue, to be cancelled on the server.
// A withdrawn query whose exchange is in flight is dealt with when the
// exchange ends: it is not delivered, not queued again, and a query the
// server now holds pending is cancelled on the server.
//
// Notices. A data-ready notice takes the queued token with its query id. A
// notice that finds none while an exchange is in flight that may end with a
// token of that id (a submission, whose answer has not given its id yet, or
// a poll of that id) is kept as a pending notice; the thread whose exchange
// ends with the token going back into the queue under that id takes it out
// again at once and checks it for the notice. A pending notice is dropped
// silently once no exchange that was in flight when it came may still end
// with its id, as a notice for an id that matches nothing is.
//
// HTTP. Each exchange leases an opened client of the manager's own for its
// duration (LeaseClient, from the manager's CClientPool), so exchanges on
// different threads run at the same time and never share a client. Start opens
// the first; Stop closes the idle ones, and a client in use is closed when its
// exchange gives it back.
//
// Deliveries. The last-delivery values are set, and the observers' Update
// called, on the delivering thread without lock_. The getters called from
// inside an Update answer with the values of the delivery running on the
// calling thread, so deliveries on two threads at once never see each
// other's values; outside a delivery they answer with the latest one.
//
// Stopping. RequestStop signals the timer and the cancel thread without
// waiting; Stop signals and waits for both, then drops every token, the last
// data and the idle clients. A thread still running after the stop bound (a
// sink that never returns) is abandoned; Stop then leaves the tokens, the
// clients and the last data alone, and the manager must be leaked (parked),
// not destroyed.
class CTokenPeakMgr : public ISubject, public ITimerThreadRunnable {
 public:
  // The engine makes it with its settings: the timer's delay between ticks
  // is their poll_interval_ms, and the manager's HTTP clients are made with
  // them. Tests may give only an interval (a short one, or a long one and
  // call OnTimer themselves); the other settings then have their defaults.
  // `transport` is the engine's HTTP transport, made from the same settings
  // and shared with the request manager (TLS sessions); null: one of the
  // manager's own. Throws std::bad_alloc.
  explicit CTokenPeakMgr(std::shared_ptr<const EngineSettings> settings,
                         std::shared_ptr<HttpTransport> transport = nullptr);
  explicit CTokenPeakMgr(uint32_t poll_interval_ms = kPollIntervalMs);
  // Stops the manager if it still runs.
  ~CTokenPeakMgr() override;
  CTokenPeakMgr(const CTokenPeakMgr&) = delete;
  CTokenPeakMgr& operator=(const CTokenPeakMgr&) = delete;

  // Opens the manager's first HTTP client (a client that does not open
  // answers every request with no status) and starts the poll timer and the
  // cancel thread. Does nothing more when already started. Returns true;
  // false only when memory runs out.
  bool Start() EXCLUDES(lifecycle_lock_, lock_);

  // Signals the timer's and the cancel thread's stop without waiting, so
  // that teardown can let every engine thread wind down at once before it
  // waits for each. Any thread.
  void RequestStop() EXCLUDES(lifecycle_lock_);

  // Stops the timer and the cancel thread (each waited for up to the stop
  // bound; queued cancellations are dropped), then destroys every queued
  // token, releases the last data and closes the idle clients. Safe to call
  // twice. True when both threads ended; false when one had to be abandoned:
  // Stop then touches nothing an abandoned thread may use, and so does every
  // later Stop; the owner must then leak the manager.
  bool Stop() EXCLUDES(lifecycle_lock_, lock_);

  // The observer list is guarded by lock_. Observers are not owned and must
  // stay alive until the manager is destroyed: Detach does not wait for a
  // delivery running on another thread.
  void Attach(IObServer* observer) EXCLUDES(lock_) override;
  void Detach(IObServer* observer) EXCLUDES(lock_) override;
  // Calls every observer's Update in attachment order, without lock_.
  // REQUIRES: the last-delivery values set.
  void Notify() EXCLUDES(lock_) override;

  // Whether Claim takes `task` over: kCmdAsyncQuery, or kCmdDataReady with
  // exactly one parameter. The request manager offers only such tasks, so a
  // worker with any other command never touches this manager.
  static bool Takes(const IAsyncTask& task);

  // Offered every queued task that Takes (worker thread). Takes over
  // kCmdAsyncQuery (submits the query and follows it with a token) and
  // kCmdDataReady with exactly one parameter (a data-ready notice for that
  // query id). True when the task was taken over: the caller then neither
  // dispatches nor delivers it. `task` must stay alive for the call. Waits for
  // nothing but its own exchange.
  bool Claim(IAsyncTask* task);

  // Drops the token following `task`, if any, and returns at once: a queued
  // pending query is handed to the cancel thread (one asynccancel request),
  // a query whose exchange is in flight is marked withdrawn and dealt with
  // when the exchange ends. True when a token followed the task; false when
  // none did. Never delivers.
  bool CancelFor(IAsyncTask* task) EXCLUDES(lock_);

  // The last-delivery values, for the observers' Update; see Deliveries in
  // the class comment. The data stays owned by the manager: an observer
  // copies it.
  const unsigned char* GetLastData() const EXCLUDES(lock_);
  int32_t GetLastLength() const EXCLUDES(lock_);
  uint32_t GetLastCookie() const EXCLUDES(lock_);
  int32_t GetLastResult() const EXCLUDES(lock_);
  int32_t GetLastCmd() const EXCLUDES(lock_);

  // ITimerThreadRunnable. OnTimer is the tick: it polls the first token
  // (one request), delivers its data when ready, moves it to the back of the
  // queue while it is pending, and otherwise gives it up, telling the sinks
  // (see GiveUp). 1 when the queue was empty (no request), else 0. Tests may
  // call it directly.
  int32_t OnTimerStart() override;
  int32_t OnTimer() EXCLUDES(lock_) override;
  int32_t OnTimerEnd() override;

  // A client for one exchange, given back to the manager when the lease
  // ends. Empty (null) before Start and after Stop, and when memory runs out.
  using ClientLease = CClientPool::Lease;
  // Any thread; takes no lock but the pool's (a leaf), and makes a new
  // client outside it when none is idle (its Open is not examined, as at
  // Start).
  ClientLease LeaseClient() { return clients_.Acquire(); }

  // Tokens waiting in the queue for a tick (diagnostics and tests); a token
  // whose exchange is in flight or that waits to be cancelled on the server
  // is not counted.
  size_t QueuedCount() const EXCLUDES(lock_);
  // Blocks until no server cancellation is waiting or running; false on
  // time-out. Teardown gives the cancellations a short grace with it; tests
  // wait for them.
  bool WaitForCancels(std::chrono::milliseconds timeout) const EXCLUDES(lock_);

  // Called on a submitting thread once its submission's answer is in and
  // parsed, before the token is queued or delivered; without lock_. Read at
  // the start of each submission. Tests hold a submission there to queue a
  // notice behind its answer. An empty function removes it.
  void SetSubmissionAnsweredHookForTesting(std::function<void()> hook)
      EXCLUDES(lock_);

 private:
  // What one delivery hands the observers.
  struct LastDelivery {
    Block data;
    uint32_t cookie = 0;
    int32_t result = 0;
    int32_t cmd = 0;
  };
  // A task whose token is in flight on some thread.
  struct InFlight {
    const IAsyncTask* task;
    bool withdrawn;
    // The token's query id when the flight began; empty while the query has
    // none yet (a submission, first or again), which may end with any id.
    std::string query_id;
    // Numbers the flights in the order they began (see PendingNotice).
    uint64_t seq;
  };
  // A notice that found no queued token for its id while a flight that may
  // end with that id was in flight. Applies to flights numbered up to `seq`.
  struct PendingNotice {
    std::string query_id;
    uint64_t seq;
  };
  class ServerCancel;

  bool SubmitQuery(IAsyncTask* task) EXCLUDES(lock_);
  bool DataReady(IAsyncTask* task) EXCLUDES(lock_);
  // Checks `token`, in flight on this thread, for a data-ready notice and
  // delivers the answer whatever it is (unless the query was withdrawn).
  void CheckForNotice(std::unique_ptr<CToken> token) EXCLUDES(lock_);
  // Lists `task` as in flight, with its token's `query_id`. REQUIRES: lock_
  // held.
  void BeginFlightLocked(const IAsyncTask* task, std::string query_id)
      REQUIRES(lock_);
  // Ends the flight of `token`'s task. When the query was withdrawn meanwhile
  // (CancelFor, or the task's cancelled or released flag) or the manager was
  // stopped, `*withdrawn` is set and the token is handed back. Otherwise the
  // token goes back into the queue when `requeue` (nothing is handed back),
  // or is handed back to the caller. A token that would go back into the
  // queue under the id of a pending notice stays in flight instead and is
  // handed back with `*noticed` set (`noticed` may be null only when not
  // `requeue`). Pending notices no flight can match any more are dropped.
  // Takes lock_.
  std::unique_ptr<CToken> EndFlight(std::unique_ptr<CToken> token, bool requeue,
                                    bool* withdrawn, bool* noticed = nullptr)
      EXCLUDES(lock_);
  // Ends the flight of a token that is still pending: back into the queue,
  // or checked at once for a pending notice, or discarded when withdrawn.
  void Requeue(std::unique_ptr<CToken> token) EXCLUDES(lock_);
  // Whether a flight listed now may end with a token of `query_id`: one
  // numbered up to `seq` whose query id is that one or not known yet.
  bool MayEndWithLocked(const std::string& query_id, uint64_t seq) const
      REQUIRES(lock_);
  // A token no one follows any more: a query the server holds pending is
  // cancelled on the server by the cancel thread; anything else is dropped.
  void Discard(std::unique_ptr<CToken> token) EXCLUDES(lock_);
  // Sets the last-delivery values from `token` with `result` (and a copy of
  // its data when `with_data`) and calls the observers. Without lock_.
  void Deliver(const CToken& token, int32_t result, bool with_data)
      EXCLUDES(lock_);
  // The engine gives a query up (a failed resubmission, a refused or dropped
  // query): the task is finished and the sinks get one result for its
  // cookie, the failed call's result code, or NotPerformed when the calls
  // went through but the server refused or dropped the query.
  void GiveUp(const CToken& token);
  // The delivery running on this thread, or null.
  static const LastDelivery* CurrentDelivery();
  void CancelDone() EXCLUDES(lock_);

  // Constant after construction; settings_ and transport_ never null.
  const std::shared_ptr<const EngineSettings> settings_;
  const std::shared_ptr<HttpTransport> transport_;
  const uint32_t poll_interval_ms_;

  // Guarded by lifecycle_lock_ (Start and Stop only). Lock order:
  // lifecycle_lock_ before lock_ (and the client pool's lock).
  Mutex lifecycle_lock_ ACQUIRED_BEFORE(lock_);
  std::unique_ptr<CTimerThread> timer_ GUARDED_BY(lifecycle_lock_);
  // Set when Stop had to abandon a thread; later Stops do nothing.
  bool abandoned_ GUARDED_BY(lifecycle_lock_) = false;
  // Whether cancel_pool_ runs its thread.
  bool cancel_started_ GUARDED_BY(lifecycle_lock_) = false;

  // See the class comment. Nothing but task flag locks is taken under it.
  mutable Mutex lock_;
  // Guarded by lock_.
  std::vector<IObServer*> observers_ GUARDED_BY(lock_);
  CTokenQueue queue_ GUARDED_BY(lock_);
  std::vector<InFlight> in_flight_ GUARDED_BY(lock_);
  // The number of the latest flight begun.
  uint64_t flight_seq_ GUARDED_BY(lock_) = 0;
  // At most kMaxPendingNotices, one per query id; see Notices in the class
  // comment.
  std::vector<PendingNotice> pending_notices_ GUARDED_BY(lock_);
  std::function<void()> answered_hook_ GUARDED_BY(lock_);
  std::shared_ptr<const LastDelivery> last_ GUARDED_BY(lock_);
  // Set by Stop (and cleared by Start): tokens coming back from a flight
  // are dropped instead of queued.
  bool stopped_ GUARDED_BY(lock_) = false;
  // Cancellations handed to the cancel thread and not yet done.
  size_t cancels_ GUARDED_BY(lock_) = 0;
  mutable CondVar cancels_done_;

  // Open from Start to Stop; locks on its own (a leaf lock). Before the
  // cancel thread, whose exchanges give their leases back to it.
  CClientPool clients_;

  // The cancel thread: one worker, which runs ServerCancel items. Last, so
  // that it goes first and no item outlives the locks it counts itself
  // under. Its own locks; never called with lock_ held.
  CJTThreadPool cancel_pool_;
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_TOKEN_PEAK_MGR_H_
