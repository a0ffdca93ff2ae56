#include "engine/bek_obj_app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "async/token_peak_mgr.h"
#include "base/zq_log.h"
#include "commands/tdf_cache_mgr.h"
#include "engine/c_callbacks.h"
#include "engine/module_path.h"
#include "http/backend_health.h"
#include "engine/settings_file.h"
#include "http/http_transport.h"
#include "notify/notify_mgr.h"
#include "request/bek_mgr.h"
#include "threads/jt_thread_pool.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

// Managers that FiniData took out of their slots while an abandoned thread
// may still use them. Kept reachable (not merely leaked) so that leak checkers
// see them as the deliberate parking they are. Written by FiniData only.
Mutex parked_lock;

// How long teardown lets outstanding server cancellations finish before it
// stops every thread (see FiniData).
constexpr int kCancelGraceMs = 500;
std::vector<const void*>* parked PT_GUARDED_BY(parked_lock) =
    new std::vector<const void*>();

// Destroys a manager taken out of its slot, or parks it when an engine thread
// was abandoned during this teardown (`park`, see CBEKObjApp). T must be
// complete here: each manager's header is included above once the manager
// exists.
template <typename T>
void Retire(T* mgr, bool park) noexcept {
  if (mgr == nullptr) return;
  if (park) {
    try {
      MutexLock lock(parked_lock);
      parked->push_back(mgr);
    } catch (...) {
      // Out of memory: the manager stays leaked, just not listed.
    }
    return;
  }
  delete mgr;
}

}  // namespace

CBEKObjApp::CBEKObjApp() : pool_adapter_(std::make_unique<CJTThreadPool>()) {}

CBEKObjApp::~CBEKObjApp() = default;

int64_t CBEKObjApp::ServerTimeNow() const {
  return static_cast<int64_t>(std::time(nullptr)) - server_offset_.load();
}

stats::Snapshot CBEKObjApp::Statistics() const {
  stats::Snapshot snapshot = stats::TheStatistics().Take(BackendStatus());
  // A stopped engine does nothing now, whatever a thread abandoned by a
  // teardown may still hold.
  if (RequestMgr() == nullptr) snapshot.ClearLiveFigures();
  return snapshot;
}

stats::BackendStatus CBEKObjApp::BackendStatus() const {
  // The HostCall keeps teardown from destroying the manager under this read;
  // the manager's settings lock is held for the copy of one pointer.
  const HostCall call;
  const CBEKMgr* mgr = RequestMgr();
  if (mgr == nullptr) return stats::BackendStatus();
  const std::shared_ptr<CBackendHealth> health = mgr->Health();
  if (!health) return stats::BackendStatus();
  stats::BackendStatus status;
  status.state = health->state();
  status.consecutive_failures = health->consecutive_failures();
  return status;
}

void CBEKObjApp::SetKeptText(const char* text) {
  MutexLock lock(kept_text_lock_);
  kept_text_ = text ? text : "";
}

std::string CBEKObjApp::KeptText() const {
  MutexLock lock(kept_text_lock_);
  return kept_text_;
}

// ---------------------------------------------------------------------------
// Start-up

int CBEKObjApp::InitData() {
  if (AnySlotFilled()) return 0;
  // The C library sets up its time-zone state on first use, under a lock of
  // its own; doing it here, before the engine's threads exist, keeps the
  // cache's mktime and the log's localtime_r from being the first users on
  // two threads at once.
  tzset();
  // Read at every start, so that a restart of the engine takes a changed
  // file. A bad file never stops the start: its problems are logged and
  // the defaults stand in for what is bad.
  try {
    LoadedSettings loaded = LoadEngineSettings(ModuleDirectory());
    settings_lines_ = loaded.problems;
    settings_problems_ = loaded.problems.size();
    settings_lines_.push_back(DescribeSettingsLine(loaded));
    settings_ =
        std::make_shared<const EngineSettings>(std::move(loaded.settings));
    // One transport for every HTTP client of this start: one TLS session
    // cache, one share handle.
    http_transport_ = std::make_shared<HttpTransport>(settings_);
  } catch (...) {
    return 0;
  }
  if (!RunStep(1, &CBEKObjApp::StartNotifyMgr)) return 0;
  if (!RunStep(2, &CBEKObjApp::StartRequestMgr)) return 0;
  if (!RunStep(3, &CBEKObjApp::StartWorkerPool)) return 0;
  if (!RunStep(4, &CBEKObjApp::StartTokenMgr)) return 0;
  if (!RunStep(5, &CBEKObjApp::StartCacheMgr)) return 0;
  if (!RunStep(6, &CBEKObjApp::StartLog)) return 0;
  return 1;  // Step 7.
}

bool CBEKObjApp::RunStep(int number, bool (CBEKObjApp::*step)()) {
  // An allocation failure or an error raised by a manager's construction or
  // start fails its step like a false result; nothing reaches the host.
  try {
    const bool done = (this->*step)();
    return done && number != fail_step_for_testing_;
  } catch (...) {
    return false;
  }
}

bool CBEKObjApp::AnySlotFilled() const {
  return request_mgr_.load() != nullptr || notify_mgr_.load() != nullptr ||
         token_mgr_.load() != nullptr || cache_mgr_.load() != nullptr;
}

// Each manager is published in its slot only once it is fully started, so
// that a host or worker thread that finds the slot filled never meets a
// manager still being set up. A manager whose start fails (false or an
// error) is published all the same, for FiniData to take down.
template <typename T, typename Start, typename... Args>
bool CBEKObjApp::Publish(std::atomic<T*>& slot, Start start, Args&... args) {
  std::unique_ptr<T> mgr = std::make_unique<T>(args...);
  bool started = false;
  try {
    started = start(*mgr);
  } catch (...) {
    started = false;
  }
  slot.store(mgr.release());
  return started;
}

// Step 1: the notification manager.
bool CBEKObjApp::StartNotifyMgr() {
  return Publish(notify_mgr_, [](CNotifyMgr& mgr) { return mgr.Init(); });
}

// Step 2: the request manager; its Init creates the command executor and
// starts the purge timer (purge_interval_ms).
bool CBEKObjApp::StartRequestMgr() {
  IEngineSlots& engine = *this;
  return Publish(
      request_mgr_, [](CBEKMgr& mgr) { return mgr.Init(); }, engine, settings_,
      http_transport_);
}

// Step 3: the worker pool (workers threads), through the adapter.
bool CBEKObjApp::StartWorkerPool() {
  return pool_adapter_->CreatePool(settings_->workers, "bek-worker") &&
         pool_adapter_->StartPool();
}

// Step 4: the token poll manager. Its Start result is ignored (a poll manager
// without an HTTP client simply finds nothing to poll); the request manager is
// attached as its observer.
bool CBEKObjApp::StartTokenMgr() {
  CBEKMgr* observer = request_mgr_.load();
  Publish(
      token_mgr_,
      [observer](CTokenPeakMgr& mgr) {
        mgr.Start();
        mgr.Attach(observer);
        return true;
      },
      settings_, http_transport_);
  return true;
}

// Step 5: the result cache manager.
bool CBEKObjApp::StartCacheMgr() {
  const IServerClock& clock = *this;
  const int32_t tables = settings_->tables;
  return Publish(
      cache_mgr_, [](CTDFCacheMgr&) { return true; }, clock, tables);
}

// Step 6: the log, in the directory ChooseLogDirectory names; a directory
// the settings file gives ([log] dir) comes right after $BEKOBJ_LOG_DIR.
// The settings' limits apply. A log that cannot be kept does not fail the
// start-up: the engine runs without it and says so in one line on standard
// error, the only place left to say it. The first line of a log says where
// it is and why, for whoever finds the file; then each problem with the
// settings file (level kLogLevelHttp), and the settings in effect. The log's
// writer thread runs from here to FiniData.
bool CBEKObjApp::StartLog() {
  LogDirectoryInputs in = LogDirectoryInputsNow();
  in.settings_dir = settings_->log_dir;
  const LogLocation where = ChooseLogDirectory(in);
  ZQLogLimits limits;
  limits.max_file_bytes = static_cast<uint64_t>(settings_->log_max_file_mib)
                          << 20;
  limits.max_parts_per_day = settings_->log_files_per_day;
  limits.max_days = settings_->log_days;
  TheLog().SetLimits(std::move(limits));
  if (!where.dir.empty() && TheLog().storage(where.dir, "ZQ", "BEKObj",
                                             /*daily=*/true,
                                             /*truncate=*/false)) {
    runs_without_log_.store(false);
    TheLog().SetFlushInterval(std::chrono::milliseconds(kLogFlushIntervalMs));
    TheLog()(kLogLevelStart)
        .Write("Log directory: %s (%s)", where.dir.c_str(), where.reason);
  } else {
    runs_without_log_.store(true);
    // No earlier storage may linger and take this run's lines.
    TheLog().storage(std::string(), "ZQ", "BEKObj", true, false);
    if (where.dir.empty()) {
      std::fprintf(stderr, "BEKObj: running without a log: %s\n", where.reason);
    } else {
      std::fprintf(stderr,
                   "BEKObj: running without a log: %s cannot be written\n",
                   where.dir.c_str());
    }
  }
  for (size_t i = 0; i < settings_lines_.size(); ++i) {
    const bool problem = i < settings_problems_;
    TheLog()(problem ? kLogLevelHttp : kLogLevelStart)
        .Write("%s", settings_lines_[i].c_str());
  }
  settings_lines_.clear();
  // How the back-end is reached: the TLS rule and trust, and the proxy
  // (its credentials left out).
  TheLog()(kLogLevelStart).Write("%s", http_transport_->DescribeTls().c_str());
  TheLog()(kLogLevelStart)
      .Write("%s", http_transport_->DescribeProxy().c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Teardown

void CBEKObjApp::FiniData() {
  // Only threads abandoned by this teardown park its managers: a thread
  // abandoned in an earlier cycle is inside that cycle's (parked) managers,
  // not these.
  abandoned_before_fini_ = AbandonedThreadCount();
  // Host calls blocked on the server give up from here on; see HostCall.
  {
    MutexLock lock(host_calls_lock_);
    host_stop_.request_stop();
  }
  CNotifyMgr* notify = DetachNotifyMgr();
  // A query the host cancelled just before shutting down is withdrawn on the
  // server by the poll manager's cancel thread after Cancel has returned; a
  // server that answers promptly still gets it. The grace is short and ends
  // as soon as no cancellation is left.
  if (CTokenPeakMgr* tokens = token_mgr_.load()) {
    tokens->WaitForCancels(std::chrono::milliseconds(kCancelGraceMs));
  }
  // Every engine thread is told to stop before teardown waits for any, so
  // that they all wind down at once: a worker, the poll timer, the cancel
  // thread and the purge timer each abort their server exchange together,
  // and the waits below overlap instead of adding up.
  SignalEngineThreads();
  StopWorkerPool();
  StopTokenMgr();
  StopPurgeTimer();
  DestroyRequestMgr();
  DestroyTokenMgr();
  DestroyNotifyMgr(notify);
  DestroyCacheMgr();
  // Every line of this run is in the file when BEKFiniData returns, and
  // the log's writer thread ends with the engine's others: from here on a
  // line (of a thread abandoned above) is written by its own Write.
  TheLog().SetFlushInterval(std::chrono::milliseconds(0));
  TheLog().Flush();
  runs_without_log_.store(false);
  // A fresh host stop token for the next start.
  MutexLock lock(host_calls_lock_);
  host_stop_ = std::stop_source();
}

// Step 1: from here on nothing is delivered to clients; deliveries read the
// slot and find it empty. The manager itself goes in step 6, after every
// thread that could be inside it has ended.
CNotifyMgr* CBEKObjApp::DetachNotifyMgr() {
  return notify_mgr_.exchange(nullptr);
}

// Before step 2; FiniData says why no thread is waited for here.
void CBEKObjApp::SignalEngineThreads() {
  try {
    pool_adapter_->RequestStopPool();
    if (CTokenPeakMgr* tokens = token_mgr_.load()) tokens->RequestStop();
    if (CBEKMgr* requests = request_mgr_.load()) requests->RequestStopTimer();
  } catch (...) {
    // Teardown goes on; the waits below stop every thread all the same.
  }
}

// After step 3: the purge timer ends here rather than in the request
// manager's destructor, so that a parked manager keeps no thread running.
void CBEKObjApp::StopPurgeTimer() {
  CBEKMgr* mgr = request_mgr_.load();
  if (mgr == nullptr) return;
  try {
    mgr->StopTimer();
  } catch (...) {
  }
}

bool CBEKObjApp::ParkManagers() const {
  return AbandonedThreadCount() > abandoned_before_fini_;
}

// Step 2: the worker threads end; queued items are discarded. StopPool copes
// with a pool that was never created or already stopped.
void CBEKObjApp::StopWorkerPool() {
  try {
    pool_adapter_->StopPool();
  } catch (...) {
    // Teardown goes on; the pool's threads are its own business now.
  }
}

// Step 3: the poll timer (the last thread reaching the request and the
// notification manager) ends; the manager stays in its slot until step 5.
void CBEKObjApp::StopTokenMgr() {
  CTokenPeakMgr* mgr = token_mgr_.load();
  if (mgr == nullptr) return;
  try {
    mgr->Stop();
  } catch (...) {
    // Teardown goes on; the timer thread was stopped or abandoned first.
  }
}

// Step 4. Host calls reach every manager through this one (or read the
// notification slot, emptied in step 1), so once its slot is empty no new
// host call finds a manager, and the ones in flight are waited for before
// anything they may use is destroyed.
void CBEKObjApp::DestroyRequestMgr() {
  CBEKMgr* mgr = request_mgr_.exchange(nullptr);
  WaitForHostCalls();
  // A parked manager keeps no connection open: Disconnect closes the idle
  // clients, and a client an abandoned thread still leases is closed when it
  // comes back (Disconnect is safe while commands run).
  if (mgr != nullptr && ParkManagers()) mgr->Disconnect();
  Retire(mgr, ParkManagers());
}

void CBEKObjApp::WaitForHostCalls() {
  const auto deadline = std::chrono::steady_clock::now() + ThreadStopBound();
  MutexLock lock(host_calls_lock_);
  const int parity = static_cast<int>(host_epoch_ & 1);
  ++host_epoch_;
  while (host_calls_[parity] != 0 &&
         host_calls_done_.WaitUntil(host_calls_lock_, deadline)) {
  }
  const bool drained = host_calls_[parity] == 0;
  // A host call still inside a manager (waiting for a sink that never
  // returns) is treated like an abandoned thread: the managers are parked,
  // not destroyed under it.
  if (!drained) {
    NoteThreadAbandoned();
    host_calls_[parity] = 0;
    given_up_below_ = host_epoch_;
  }
}

CBEKObjApp::HostCall::HostCall() {
  CBEKObjApp& app = theApp();
  std::stop_token token;
  {
    MutexLock lock(app.host_calls_lock_);
    epoch_ = app.host_epoch_;
    ++app.host_calls_[epoch_ & 1];
    token = app.host_stop_.get_token();
  }
  if (!CurrentStopToken().stop_possible()) publish_.emplace(std::move(token));
}

CBEKObjApp::HostCall::~HostCall() {
  publish_.reset();
  CBEKObjApp& app = theApp();
  MutexLock lock(app.host_calls_lock_);
  // Given up already: no longer counted.
  if (epoch_ < app.given_up_below_) return;
  // Only a call of an epoch that has ended can be waited for
  // (WaitForHostCalls starts a new one first); the calls of the current
  // epoch, nearly all of them, wake nobody.
  if (--app.host_calls_[epoch_ & 1] == 0 && epoch_ != app.host_epoch_) {
    app.host_calls_done_.NotifyAll();
  }
}

// Step 5.
void CBEKObjApp::DestroyTokenMgr() {
  CTokenPeakMgr* mgr = token_mgr_.exchange(nullptr);
  if (mgr == nullptr) return;
  Retire(mgr, ParkManagers());
}

// Step 6.
void CBEKObjApp::DestroyNotifyMgr(CNotifyMgr* notify) {
  if (notify == nullptr) return;
  const bool park = ParkManagers();
  Retire(notify, park);
  // The C callbacks registered with it go with it; a parked manager keeps
  // its own, as an abandoned thread may still deliver to them.
  if (!park) ForgetCallbackSinks(notify);
}

// Step 7.
void CBEKObjApp::DestroyCacheMgr() {
  CTDFCacheMgr* mgr = cache_mgr_.exchange(nullptr);
  if (mgr == nullptr) return;
  Retire(mgr, ParkManagers());
}

size_t ParkedManagerCount() {
  MutexLock lock(parked_lock);
  return parked->size();
}

CBEKObjApp& theApp() {
  // Never destroyed; see the class comment.
  static CBEKObjApp* const app = new CBEKObjApp();
  return *app;
}

}  // namespace bek
