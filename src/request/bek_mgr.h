// The request manager: the engine's single owner of live requests.
#ifndef BEKOBJ_REQUEST_BEK_MGR_H_
#define BEKOBJ_REQUEST_BEK_MGR_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/observer.h"
#include "base/engine_settings.h"
#include "base/mutex.h"
#include "commands/command_context.h"
#include "commands/service_url.h"
#include "http/backend_health.h"
#include "http/client_pool.h"
#include "request/engine_slots.h"
#include "threads/timer_thread.h"

namespace bek {

class CBEKItem;
class CBEKTask;
class CHttpClient;
class HttpTransport;

// How often the purge timer removes released tasks without settings
// (purge_interval_ms of EngineSettings).
inline constexpr uint32_t kPurgeIntervalMs = 30000;

// Owned by the application object (BEKInitData / BEKFiniData). Reaches the
// worker pool, the token poll manager and the notification manager through
// `engine` (IEngineSlots), reading each slot when it uses the manager.
//
// Threads that come in: host threads (ExecReq, GetData, Cancel, ReleaseReq,
// NewCookie, Connect, Disconnect), the workers (Process), the purge
// timer's thread (OnTimer) and whichever thread runs the token poll manager's
// Notify (Update). Nothing here calls out (HTTP, sinks, the token poll
// manager) while holding one of its own locks.
//
// Tasks have two holders, the task list and the work item that carries a task
// to a worker (std::shared_ptr). HTTP clients: each command executing on a
// thread leases a client of its own for its duration (LeaseClient, from the
// manager's CClientPool), so the workers and host threads in GetData reach
// the server at the same time, and a client is never used by two requests
// at once. Connect and Disconnect start a new client generation; a leased
// client of an old generation is closed when its command gives it back.
//
// Settings: the engine's settings (EngineSettings) are given at
// construction and never change; the connection settings of BEKConnect are
// an immutable ServiceSettings that Connect replaces as a whole, and a
// command holds the one it started with (CurrentSettings) until it ends.
class CBEKMgr : public IObServer, public ITimerThreadRunnable {
 public:
  // `settings` null: the defaults. `transport` is the engine's HTTP
  // transport (made from the same settings), shared with the poll manager
  // so that all of the engine's clients share TLS sessions; null: one of the
  // manager's own. Throws std::bad_alloc.
  explicit CBEKMgr(IEngineSlots& engine,
                   std::shared_ptr<const EngineSettings> settings = nullptr,
                   std::shared_ptr<HttpTransport> transport = nullptr);
  ~CBEKMgr() override;
  CBEKMgr(const CBEKMgr&) = delete;
  CBEKMgr& operator=(const CBEKMgr&) = delete;

  // Makes the command executor and starts the purge timer, at the
  // settings' purge_interval_ms; tests may give another interval.
  bool Init();
  bool Init(uint32_t purge_interval_ms);

  // The engine's settings the manager was made with. Any thread.
  const EngineSettings& Settings() const { return *engine_settings_; }
  const std::shared_ptr<const EngineSettings>& SharedSettings() const {
    return engine_settings_;
  }

  // Teardown, before the manager is destroyed or parked: RequestStopTimer
  // signals the purge timer without waiting (so that every engine thread
  // winds down at once), StopTimer signals and waits (true when the timer
  // thread ended). No purge tick runs afterwards. Host thread only; the
  // destructor stops the timer as well.
  void RequestStopTimer();
  bool StopTimer();

  // 1 when a client could be opened for the new settings, else 0. A host
  // text that cannot be a host (base/host_text.h) is refused with a log line
  // saying why: 0, and the settings, the health record and the clients stay
  // as they were. Otherwise the settings are stored (with a fresh health
  // record) either way, and the exchanges still running under the old
  // connection are abandoned (their requests are answered NoResponse, or
  // not delivered when withdrawn).
  //
  // Connect and Disconnect run one at a time (connect_lock_), so that calls
  // made at once on two threads leave the state of the one that ran last.
  int Connect(const char* host, const char* virtual_dir)
      EXCLUDES(connect_lock_, settings_lock_);
  // Closes the clients and abandons the exchanges running under the current
  // connection.
  void Disconnect() EXCLUDES(connect_lock_, settings_lock_);

  // The health record of the current connection; null before the first
  // Connect. Its state reads take no lock. Each record is made with the
  // [backend] values of the engine's settings.
  std::shared_ptr<CBackendHealth> Health() const EXCLUDES(settings_lock_);


  // The current connection settings' texts.
  std::string GetHost() const;
  std::string GetVirtualDir() const;
  // Both at once, as an immutable snapshot the caller holds: a command takes
  // one when it starts (CBEKItem::Dispatch) and builds its URLs from it, so
  // one URL never mixes old and new values. Never null.
  std::shared_ptr<const ServiceSettings> CurrentSettings() const
      EXCLUDES(settings_lock_);

  // Parses `text`, lists the task under `cookie` and queues it. False (nothing
  // listed) when the text is rejected or the pool refuses the work item.
  bool ExecReq(std::string_view text, uint32_t cookie);
  // Parses and executes `text` on the calling thread: the command's result
  // code and block (the caller's). Nothing when the text is rejected. Throws
  // std::bad_alloc when memory runs out; the facade answers that as a
  // rejected text.
  std::optional<CommandResult> GetData(std::string_view text);
  // True when a listed task carries `cookie`; acts on the earliest one. A
  // finished task leaves the list. An unfinished one gets its flag: it is
  // not delivered unless its delivery has begun; when its work ends, a
  // cancelled task stays listed (until a later Cancel or ReleaseReq) and a
  // released one waits for the next purge tick, except that a task
  // withdrawn during its own delivery (from a sink's OnResult) leaves as
  // soon as that delivery ends.
  bool Cancel(uint32_t cookie);
  bool ReleaseReq(uint32_t cookie);
  // The next request cookie; atomic, wraps after 4294967295 to 0.
  uint32_t NewCookie();
  // Sets the cookie NewCookie hands out next, so that tests can reach the
  // wrap without four billion calls.
  void SetNextCookieForTesting(uint32_t cookie) { next_cookie_.store(cookie); }

  // Runs a queued task on a worker thread: 1 handled, 0 not (no token poll
  // manager). Delivers the result to the sinks unless the task was cancelled
  // or released; the block is freed once every sink has returned.
  int Process(CBEKTask* task);

  // Observer of the token poll manager: delivers a copy of its last data.
  // Called on the delivering thread (a worker or the poll timer) with no
  // lock of that manager held; its getters answer with this thread's
  // delivery.
  void Update() override;

  // Purge timer. OnTimer removes every released task it finds. It walks the
  // list in slices of kPurgeSliceSteps entries and lets go of the list lock
  // between slices, so that a long list never holds up ExecReq, Cancel or
  // ReleaseReq for more than one slice. Tasks listed after the tick began
  // may wait for the next tick.
  int32_t OnTimerStart() override { return 0; }
  int32_t OnTimer() EXCLUDES(list_lock_) override;
  int32_t OnTimerEnd() override { return 0; }
  static constexpr size_t kPurgeSliceSteps = 1024;

  // Task list operations; each holds the list lock for its whole run.
  // AddTask, RemoveTask and FindTask cost the same whatever the number of
  // listed tasks; AddTask only on average, since the index's table grows in
  // steps (the step past a million listed tasks took 7 to 20 ms here).
  // RemoveAllTasks walks the list.
  //
  // Lists `task` after every listed task. False for an absent task, and for
  // a task that is listed already (a task is listed once, by one manager).
  bool AddTask(std::shared_ptr<CBEKTask> task) EXCLUDES(list_lock_);
  // Takes `task` off the list and ends the list's hold on it (outside the
  // lock). True when it was listed. REQUIRES: the caller holds `task`.
  bool RemoveTask(const CBEKTask* task) EXCLUDES(list_lock_);
  // The earliest listed task with `cookie`, held for the caller, or null.
  std::shared_ptr<CBEKTask> FindTask(uint32_t cookie) const
      EXCLUDES(list_lock_);
  void RemoveAllTasks() EXCLUDES(list_lock_);
  size_t TaskCount() const EXCLUDES(list_lock_);

  CBEKItem* GetItem() const { return item_.get(); }
  IEngineSlots& Engine() const { return engine_; }

  // A client leased for one command; given back when the lease ends. Empty
  // when the manager is not connected or no client could be opened.
  using ClientLease = CClientPool::Lease;
  ClientLease LeaseClient() { return clients_.Acquire(); }

 private:
  bool Withdraw(uint32_t cookie, bool release);
  // Disconnect's work; Connect's undo when it fails half-way.
  void DisconnectLocked() REQUIRES(connect_lock_) EXCLUDES(settings_lock_);
  // AddTask's list work, under the list lock; `raw` is `task`'s pointer.
  bool AddTaskLocked(std::shared_ptr<CBEKTask>&& task, CBEKTask* raw,
                     uint32_t cookie) EXCLUDES(list_lock_);

  // Not owned; outlives the manager.
  IEngineSlots& engine_;
  // Constant after construction; never null.
  const std::shared_ptr<const EngineSettings> engine_settings_;
  const std::shared_ptr<HttpTransport> transport_;

  // Made by Init; constant afterwards until the destructor.
  std::unique_ptr<CBEKItem> item_;
  std::unique_ptr<CTimerThread> purge_timer_;

  std::atomic<uint32_t> next_cookie_{1};

  // The tasks listed under one cookie, in listing order, linked through
  // their ListPlace (CBEKTask). Not owning.
  struct CookieChain {
    CBEKTask* first = nullptr;
    CBEKTask* last = nullptr;
  };

  // REQUIRES: list_lock_ held, `entry` a task's entry in tasks_. Takes the
  // task out of tasks_ and its cookie chain; the list's hold is returned, so
  // that the caller lets go of it after releasing the lock.
  std::shared_ptr<CBEKTask> UnlinkLocked(
      std::list<std::shared_ptr<CBEKTask>>::iterator entry)
      REQUIRES(list_lock_);

  // Guarded by list_lock_. Under it only a task's flag lock is taken.
  //
  // tasks_ holds the listed tasks in listing order (the list's hold), and
  // also an empty entry for each purge tick in progress: the place where its
  // walk goes on after it let go of the lock. Each listed task knows its
  // entry and its neighbours under the same cookie (CBEKTask::ListPlace), so
  // that by_cookie_ finds the earliest task with a cookie, and a task leaves
  // the list, in constant time.
  mutable Mutex list_lock_;
  std::list<std::shared_ptr<CBEKTask>> tasks_ GUARDED_BY(list_lock_);
  std::unordered_map<uint32_t, CookieChain> by_cookie_ GUARDED_BY(list_lock_);
  size_t listed_ GUARDED_BY(list_lock_) =
      0;  // tasks in tasks_, purge places not counted

  // Held for the whole of a Connect or Disconnect (host threads; never
  // across a server exchange: opening a client sends nothing). Taken before
  // settings_lock_ and the pool's lock.
  Mutex connect_lock_ ACQUIRED_BEFORE(settings_lock_);

  // Guarded by settings_lock_. Lock order: settings_lock_ is a leaf.
  mutable Mutex settings_lock_;
  std::shared_ptr<const ServiceSettings> settings_ GUARDED_BY(settings_lock_);
  // Signals settings_->ended; replaced by each Connect.
  std::stop_source connection_stop_ GUARDED_BY(settings_lock_){
      std::nostopstate};
  // Seeds the health records' jitter, one seed per record.
  uint64_t health_seed_ GUARDED_BY(settings_lock_) = 0;

  // Open while connected; locks on its own (a leaf lock).
  CClientPool clients_;
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_MGR_H_
