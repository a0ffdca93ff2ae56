// The engine's process-wide state.
#ifndef BEKOBJ_ENGINE_BEK_OBJ_APP_H_
#define BEKOBJ_ENGINE_BEK_OBJ_APP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/engine_settings.h"
#include "base/mutex.h"
#include "commands/tdf_cache.h"
#include "request/engine_slots.h"
#include "stats/statistics.h"
#include "threads/stop_token.h"

namespace bek {

class CBEKMgr;
class CJTThreadPool;
class CNotifyMgr;
class CTDFCacheMgr;
class CTokenPeakMgr;
class HttpTransport;

// The one application object (theApp()).
//
// Slots: each filled slot owns its manager. They are written only by
// InitData and FiniData (BEKInitData / BEKFiniData, on a host thread) and read
// at the moment of use by any thread, hence atomic pointers; the teardown
// order keeps readers away from a manager that is destroyed. A reader that
// finds a slot empty treats the engine as stopped. A reader loads a slot once
// per operation and works with that pointer.
//
// Lifetime: theApp() creates the object on first use and never destroys it.
// A detached engine thread (one that did not end within its stop bound) may
// still read the slots, the pool adapter or the offset while the library is
// unloaded or the process exits; a static destructor would free them under
// it. Leaking one small object at exit is the price, and nothing is lost by
// it: the managers are gone after FiniData, and the log flushes every line.
// (The library is linked with -z nodelete, so dlclose never unmaps code such
// a thread may still run.)
//
// Abandoned threads: when a FiniData has to abandon an engine thread (one
// detached past its stop bound, or a host call that did not drain), that
// FiniData still empties every slot but no longer destroys the managers it
// takes out: the abandoned thread may still be inside any of them. They are
// parked, reachable, until the process ends, and keep no thread of their own
// running (every engine thread is stopped before a manager is parked). A
// bounded leak at shutdown beats a use-after-free. Only that cycle's
// managers are parked; a later teardown that abandons nothing destroys its
// managers as usual.
//
// Teardown time: FiniData signals the stop of every engine thread (workers,
// poll timer, cancel thread, purge timer) and of the host calls before it
// waits for any, so their aborted server exchanges end together; with no
// sink blocking in OnResult it returns within a fraction of a second.
//
// The server-OK flag, the offset and the kept text are independent of
// InitData/FiniData and may be used at any time from any thread.
//
// Lower layers reach it only through the interfaces it implements: the
// request manager and its command executor through IEngineSlots, the result
// cache through IServerClock.
class CBEKObjApp : public IEngineSlots, public IServerClock {
 public:
  CBEKObjApp();
  virtual ~CBEKObjApp();
  CBEKObjApp(const CBEKObjApp&) = delete;
  CBEKObjApp& operator=(const CBEKObjApp&) = delete;

  // The worker-pool adapter. Lives as long as this object; holds no pool
  // until InitData creates one.
  CJTThreadPool& PoolAdapter() override { return *pool_adapter_; }

  CBEKMgr* RequestMgr() const { return request_mgr_.load(); }
  CNotifyMgr* NotifyMgr() const override { return notify_mgr_.load(); }
  CTokenPeakMgr* TokenMgr() const override { return token_mgr_.load(); }
  CTDFCacheMgr* CacheMgr() const override { return cache_mgr_.load(); }

  // Server time now: local clock in seconds since 1970 minus the server clock
  // offset. A positive offset moves the result back, a negative one forward.
  int64_t ServerTimeNow() const override;
  int32_t ServerClockOffset() const { return server_offset_.load(); }
  void SetServerClockOffset(int32_t offset) { server_offset_.store(offset); }

  // The engine's statistics now (BEKGetStatistics), at any time from any
  // thread: the counters since the library was loaded, the live figures of
  // the running engine (0 while no request manager is in its slot) and the
  // back-end's state. Reads atomics, and the request manager's settings
  // pointer under its settings lock (BackendStatus); waits for no engine
  // thread.
  stats::Snapshot Statistics() const;
  // The back-end's state as the current connection's health record has it;
  // unknown while the engine is stopped or not connected. Holds a HostCall
  // for the read.
  stats::BackendStatus BackendStatus() const;

  int ServerOK() const { return server_ok_.load(); }
  void SetServerOK() { server_ok_.store(1); }

  // Text 1 of BEKInit. Nothing in the engine reads it.
  void SetKeptText(const char* text) EXCLUDES(kept_text_lock_);
  std::string KeptText() const EXCLUDES(kept_text_lock_);

  // Start-up (BEKInitData). Host thread only. Reads the settings file
  // (engine/settings_file.h) into one immutable EngineSettings, which each
  // manager is given when it is made; then runs the seven steps in order
  // and returns 1, or 0 at the first step that fails; nothing is undone, and
  // FiniData takes down what a failed start left behind. Returns 0 without
  // doing anything when a manager slot is still filled (a second start
  // without FiniData would leak the running managers and their threads).
  int InitData();

  // Teardown (BEKFiniData). Host thread only. Empties every slot in the
  // order that keeps each thread away from what it uses; copes with any mix
  // of filled and empty slots, and a second call does nothing.
  void FiniData() EXCLUDES(host_calls_lock_);

  // A host call in flight. Every exported call that uses a manager holds one
  // from before it reads a slot until it is done with the manager, so that
  // FiniData destroys nothing under it: FiniData empties the request slot,
  // then waits for the host calls in flight (at most ThreadStopBound(); past
  // that it parks the managers like an abandoned thread's). A host thread
  // has no stop token of its own; while it holds a HostCall it carries the
  // engine's host stop token, which FiniData signals first, so a host call
  // blocked on the server gives up instead of holding teardown up. A call
  // made on an engine thread (from inside a sink) keeps that thread's token.
  class HostCall {
   public:
    HostCall();
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

   private:
    uint64_t epoch_ = 0;
    std::optional<ScopedStopToken> publish_;
  };

  // True from a start-up that found no directory for the log (or could not
  // open one there) until FiniData: the engine runs without a log, and
  // BEKGetLogDirectory answers 0. Any thread.
  bool RunsWithoutLog() const { return runs_without_log_.load(); }

  // Makes start-up step `step` (1 to 6) report failure after it has run, as
  // a manager whose Init or Start returned false would; 0 turns it off. For
  // tests of a partly started engine.
  void FailStartStepForTesting(int step) { fail_step_for_testing_ = step; }

 private:
  // Start-up steps. Each returns false when its step fails; an exception
  // from a step counts as failure (RunStep).
  bool StartNotifyMgr();   // 1
  bool StartRequestMgr();  // 2
  bool StartWorkerPool();  // 3
  bool StartTokenMgr();    // 4
  bool StartCacheMgr();    // 5
  bool StartLog();         // 6
  bool RunStep(int number, bool (CBEKObjApp::*step)());
  // Makes a manager from `args`, starts it with `start` and then fills
  // `slot` with it.
  template <typename T, typename Start, typename... Args>
  bool Publish(std::atomic<T*>& slot, Start start, Args&... args);
  // Waits for the host calls in flight; see HostCall.
  void WaitForHostCalls() EXCLUDES(host_calls_lock_);
  bool AnySlotFilled() const;

  // Teardown steps. None throws; each skips an empty slot.
  CNotifyMgr* DetachNotifyMgr();  // 1
  void SignalEngineThreads();     // before 2
  void StopPurgeTimer();          // after 3
  bool ParkManagers() const;
  void StopWorkerPool();                      // 2
  void StopTokenMgr();                        // 3
  void DestroyRequestMgr();                   // 4
  void DestroyTokenMgr();                     // 5
  void DestroyNotifyMgr(CNotifyMgr* notify);  // 6
  void DestroyCacheMgr();                     // 7

  // Guarded by kept_text_lock_. Nothing is taken under it.
  mutable Mutex kept_text_lock_;
  std::string kept_text_ GUARDED_BY(kept_text_lock_);

  std::atomic<int> server_ok_{0};

  // Constant after construction.
  std::unique_ptr<CJTThreadPool> pool_adapter_;

  // Owned; see the class comment.
  std::atomic<CBEKMgr*> request_mgr_{nullptr};
  std::atomic<CNotifyMgr*> notify_mgr_{nullptr};
  std::atomic<CTokenPeakMgr*> token_mgr_{nullptr};
  std::atomic<CTDFCacheMgr*> cache_mgr_{nullptr};

  std::atomic<int32_t> server_offset_{0};

  // Written by StartLog and FiniData (host thread), read by any thread.
  std::atomic<bool> runs_without_log_{false};

  // Host calls in flight (see HostCall), all guarded by host_calls_lock_ (a
  // leaf lock). A call is counted under the epoch it began in; FiniData
  // starts a new epoch once the request slot is empty and waits only for the
  // calls of the old one, so calls that keep arriving (and find the slot
  // empty) cannot hold teardown up.
  Mutex host_calls_lock_;
  CondVar host_calls_done_;
  uint64_t host_epoch_ GUARDED_BY(host_calls_lock_) = 0;
  int host_calls_[2] GUARDED_BY(host_calls_lock_) = {0, 0};
  // Calls of the epochs below this one were given up by a wait that timed
  // out: they no longer count in host_calls_, whose slot the epoch two
  // later reuses, so that a call that never returns holds up no later
  // teardown.
  uint64_t given_up_below_ GUARDED_BY(host_calls_lock_) = 0;
  std::stop_source host_stop_;

  // Host thread only (InitData): the settings of the start in progress, and
  // the log lines about them that StartLog writes once the log is open (the
  // problems with the file, then the settings in effect).
  std::shared_ptr<const EngineSettings> settings_;
  // Made with settings_; held by the managers and their clients as well.
  std::shared_ptr<HttpTransport> http_transport_;
  std::vector<std::string> settings_lines_;
  size_t settings_problems_ = 0;

  // Host thread only (InitData); see FailStartStepForTesting.
  int fail_step_for_testing_ = 0;
  // Host thread only (FiniData): AbandonedThreadCount() when it began.
  int abandoned_before_fini_ = 0;
};

// The application object.
CBEKObjApp& theApp();

// Managers parked so far by teardowns that abandoned a thread (diagnostics
// and tests). Any thread.
size_t ParkedManagerCount();

}  // namespace bek

#endif  // BEKOBJ_ENGINE_BEK_OBJ_APP_H_
