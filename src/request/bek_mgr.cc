#include "request/bek_mgr.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "async/token_peak_mgr.h"
#include "base/host_text.h"
#include "base/zq_log.h"
#include "http/http_client.h"
#include "http/http_transport.h"
#include "notify/notify_mgr.h"
#include "request/bek_item.h"
#include "request/bek_request.h"
#include "request/bek_task.h"
#include "stats/request_trace.h"
#include "stats/statistics.h"
#include "threads/jt_thread_pool.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

// Idle clients kept beyond one per worker, for host threads in GetData.
constexpr size_t kIdleClientsBeyondWorkers = 6;

// The refusal line of a request text that was not accepted. Its command is
// not known; a queued request is named by its cookie.
void LogRejectedText(CBEKTask::Rejection why, const uint32_t* cookie) {
  try {
    std::string reason = CBEKTask::RejectionText(why);
    if (cookie != nullptr) reason += " cookie=" + std::to_string(*cookie);
    stats::LogRequestRefused(reason);
  } catch (const std::bad_alloc&) {
    // The line is lost; the answer to the host says enough.
  }
}

std::unique_ptr<CHttpClient> OpenClient(
    const std::shared_ptr<HttpTransport>& transport) {
  auto client = std::make_unique<CHttpClient>(transport);
  if (!client->Open()) return nullptr;
  return client;
}

std::shared_ptr<const EngineSettings> OrDefaults(
    std::shared_ptr<const EngineSettings> settings) {
  return settings ? std::move(settings)
                  : std::make_shared<const EngineSettings>();
}

}  // namespace

CBEKMgr::CBEKMgr(IEngineSlots& engine,
                 std::shared_ptr<const EngineSettings> settings,
                 std::shared_ptr<HttpTransport> transport)
    : engine_(engine),
      engine_settings_(OrDefaults(std::move(settings))),
      transport_(transport ? std::move(transport)
                           : std::make_shared<HttpTransport>(engine_settings_)),
      settings_(std::make_shared<ServiceSettings>()),
      clients_(static_cast<size_t>(std::max(engine_settings_->workers, 1)) +
                   kIdleClientsBeyondWorkers,
               [transport = transport_] { return OpenClient(transport); }) {}

CBEKMgr::~CBEKMgr() {
  // The purge tick walks the list, so the timer goes first; then nothing but
  // the destroying thread touches this object (the workers and the poll timer
  // were stopped before the application object destroys the manager).
  if (purge_timer_) purge_timer_->Stop();
  purge_timer_.reset();
  item_.reset();
  RemoveAllTasks();
  clients_.Close();
}

void CBEKMgr::RequestStopTimer() {
  if (purge_timer_) purge_timer_->RequestStop();
}

bool CBEKMgr::StopTimer() { return purge_timer_ ? purge_timer_->Stop() : true; }

bool CBEKMgr::Init() { return Init(engine_settings_->purge_interval_ms); }

bool CBEKMgr::Init(uint32_t purge_interval_ms) {
  try {
    if (!item_) item_ = std::make_unique<CBEKItem>(this);
    if (!purge_timer_) {
      purge_timer_ = std::make_unique<CTimerThread>(this, "bek-purge");
      purge_timer_->interval = purge_interval_ms;
      purge_timer_->Start();
    }
    return true;
  } catch (...) {
    return false;
  }
}

int CBEKMgr::Connect(const char* host, const char* virtual_dir) {
  const std::string_view host_text = host != nullptr ? host : "";
  if (const auto problem = HostTextProblem(host_text)) {
    // The text itself is not logged: a refused one may carry a user and a
    // password ("user:secret@host").
    TheLog()(kLogLevelHttp)
        .Write("BEKConnect refused: %s; the connection stays as it was",
               problem->c_str());
    return 0;
  }
  MutexLock connecting(connect_lock_);
  try {
    auto settings = std::make_shared<ServiceSettings>();
    settings->host = host_text;
    settings->virtual_dir = virtual_dir ? virtual_dir : "";
    std::stop_source stop;
    settings->ended = stop.get_token();
    std::stop_source old_stop(std::nostopstate);
    {
      MutexLock lock(settings_lock_);
      settings->health = std::make_shared<CBackendHealth>(
          BackendHealthOptions{engine_settings_->fail_fast,
                               engine_settings_->backoff_initial_ms,
                               engine_settings_->backoff_max_ms},
          nullptr,
          reinterpret_cast<uintptr_t>(this) ^
              static_cast<uint64_t>(
                  std::chrono::steady_clock::now().time_since_epoch().count()) ^
              ++health_seed_);
      settings_ = std::move(settings);
      old_stop = std::exchange(connection_stop_, std::move(stop));
    }
    // The old connection's exchanges are abandoned outside the lock (each
    // wakes its transfer loop).
    old_stop.request_stop();
    std::unique_ptr<CHttpClient> client = OpenClient(transport_);
    if (!client) {
      clients_.Close();
      return 0;
    }
    clients_.Restart(std::move(client));
    return 1;
  } catch (...) {
    DisconnectLocked();
    return 0;
  }
}

void CBEKMgr::Disconnect() {
  MutexLock connecting(connect_lock_);
  DisconnectLocked();
}

void CBEKMgr::DisconnectLocked() {
  clients_.Close();
  std::stop_source stop(std::nostopstate);
  {
    MutexLock lock(settings_lock_);
    stop = connection_stop_;
  }
  stop.request_stop();
}

std::shared_ptr<CBackendHealth> CBEKMgr::Health() const {
  MutexLock lock(settings_lock_);
  return settings_->health;
}

std::shared_ptr<const ServiceSettings> CBEKMgr::CurrentSettings() const {
  MutexLock lock(settings_lock_);
  return settings_;
}

std::string CBEKMgr::GetHost() const { return CurrentSettings()->host; }

std::string CBEKMgr::GetVirtualDir() const {
  return CurrentSettings()->virtual_dir;
}

bool CBEKMgr::ExecReq(std::string_view text, uint32_t cookie) {
  if (!item_) return false;
  // Set once the task is listed, so that a failure after that point (out of
  // memory making or queueing the work item) takes it off the list again.
  std::shared_ptr<CBEKTask> listed;
  try {
    std::unique_ptr<CBEKTask> parsed;
    CBEKTask::Rejection why = CBEKTask::Rejection::kNotXml;
    if (!item_->CreateTask(text, parsed, &why)) {
      LogRejectedText(why, &cookie);
      return false;
    }
    parsed->SetCookie(cookie);
    parsed->SetQueued();
    const int32_t cmd = parsed->GetCmd();
    std::shared_ptr<CBEKTask> task(std::move(parsed));
    AddTask(task);
    listed = task;
    std::unique_ptr<CRequest> work = std::make_unique<CBEKRequest>(task);
    if (engine_.PoolAdapter().QueueRequest(work)) {
      stats::TheStatistics().CountQueued(cmd);
      return true;
    }
    RemoveTask(task.get());
    return false;
  } catch (...) {
    if (listed) RemoveTask(listed.get());
    return false;
  }
}

std::optional<CommandResult> CBEKMgr::GetData(std::string_view text) {
  if (!item_) return std::nullopt;
  // The task lives for this call only and is never shared (no list, no
  // queue, no poll manager holds it), so it lives on the stack: no
  // allocation, and none of the cache-line alignment a listed task needs.
  stats::Registry& statistics = stats::TheStatistics();
  statistics.CountSynchronousCall();
  CBEKTask task(item_.get());
  CBEKTask::Rejection why = CBEKTask::Rejection::kNotXml;
  if (!task.Parse(text, &why)) {
    LogRejectedText(why, nullptr);
    return std::nullopt;
  }
  statistics.CountSynchronousAccepted(task.GetCmd());
  ClientLease lease = LeaseClient();
  CommandResult done = item_->Dispatch(lease.get(), task);
  statistics.CountResult(task.GetCmd(), done.code);
  return done;
}

bool CBEKMgr::Withdraw(uint32_t cookie, bool release) {
  std::shared_ptr<CBEKTask> task = FindTask(cookie);
  if (!task) return false;
  // The flag goes up before the token poll manager is asked to drop its
  // token: a worker that claims the task at the same moment then either sees
  // the flag and makes no token, or has made one that CancelFor drops. (With
  // the flag set after CancelFor, a token made in between would outlive the
  // task once the purge frees it.)
  const bool finished = task->IsFinished();
  if (!finished) {
    if (release) {
      task->SetReleased();
    } else {
      task->SetCancelled();
    }
  }
  if (CTokenPeakMgr* tokens = engine_.TokenMgr()) tokens->CancelFor(task.get());
  // A worker or a poll may have finished the task between the first look
  // and here; a finished task goes now rather than at a second Cancel.
  if (finished || task->IsFinished()) RemoveTask(task.get());
  return true;
}

bool CBEKMgr::Cancel(uint32_t cookie) { return Withdraw(cookie, false); }

bool CBEKMgr::ReleaseReq(uint32_t cookie) { return Withdraw(cookie, true); }

uint32_t CBEKMgr::NewCookie() { return next_cookie_.fetch_add(1); }

int CBEKMgr::Process(CBEKTask* task) {
  if (task == nullptr) return 0;
  CTokenPeakMgr* tokens = engine_.TokenMgr();
  if (tokens == nullptr) return 0;
  // Only the commands the poll manager takes are offered to it; any other
  // never touches it, so it never waits for it.
  if (CTokenPeakMgr::Takes(*task) && tokens->Claim(task)) return 1;

  CommandResult done{NotPerformed, Block()};
  if (!task->IsWithdrawn()) {
    // A Cancel or ReleaseReq from here on abandons the command's exchange,
    // so that the worker is free for the next request at once.
    std::stop_source withdrawn;
    task->BeginExchange(withdrawn);
    const ScopedExchangeStop abandon(withdrawn.get_token(),
                                     "abandoned: the request was withdrawn");
    ClientLease lease = LeaseClient();
    done = item_->Dispatch(lease.get(), *task);
    task->EndExchange();
    // A task withdrawn before it ran comes to no result.
    stats::TheStatistics().CountResult(task->GetCmd(), done.code);
  }
  // The block is lent to the sinks and freed here once every sink has
  // returned; sinks copy what they keep.
  const bool delivering = !task->IsWithdrawn();
  if (delivering) {
    if (CNotifyMgr* notify = engine_.NotifyMgr()) {
      int32_t length = done.block.length();
      notify->Fire(task->GetCmd(), task->GetCookie(), done.code,
                   done.block.data(), length);
    }
  }
  task->SetFinished();
  // Withdrawn during its delivery (a sink's Cancel or ReleaseReq found it
  // unfinished and only set the flag): the task goes now that the delivery
  // has ended. A Withdraw that comes after SetFinished removes it itself.
  if (delivering && task->IsWithdrawn()) RemoveTask(task);
  return 1;
}

void CBEKMgr::Update() {
  CTokenPeakMgr* tokens = engine_.TokenMgr();
  if (tokens == nullptr) return;
  const uint32_t cookie = tokens->GetLastCookie();
  int32_t length = tokens->GetLastLength();
  if (length < 0) length = 0;
  // One byte more than the data, set to zero, as in the blocks of the other
  // commands (a body followed by a zero byte): a sink always gets a valid
  // pointer, also for length 0, and one that reads the block as text stops
  // inside it.
  std::unique_ptr<unsigned char[]> copy(
      new (std::nothrow) unsigned char[static_cast<size_t>(length) + 1]);
  if (copy) {
    if (length > 0 && tokens->GetLastData() != nullptr) {
      std::memcpy(copy.get(), tokens->GetLastData(), length);
    } else if (length > 0) {
      std::memset(copy.get(), 0, length);
    }
    copy[length] = 0;
  }
  // Without a block the sinks are told there is no data, never a length
  // that points nowhere.
  if (!copy) length = 0;
  const int32_t cmd = tokens->GetLastCmd();
  const int32_t result = tokens->GetLastResult();
  stats::TheStatistics().CountResult(cmd, result);
  if (CNotifyMgr* notify = engine_.NotifyMgr()) {
    notify->Fire(cmd, cookie, result, copy.get(), length);
  }
}

int32_t CBEKMgr::OnTimer() {
  using Entry = std::list<std::shared_ptr<CBEKTask>>::iterator;
  // Room for one slice, made before the walk, so that nothing in it can
  // fail between unlinking a task and holding it here.
  std::vector<std::shared_ptr<CBEKTask>> purged;
  purged.reserve(kPurgeSliceSteps);
  stats::Gauge& listed_tasks = stats::TheStatistics().listed_tasks;
  MutexLock lock(list_lock_);
  // The entries listed now, this tick's cursor and other ticks' cursors
  // among them; tasks listed later are left to the next tick. Entries that
  // leave the list meanwhile only shorten the walk.
  size_t steps_left = tasks_.size();
  const Entry cursor = tasks_.emplace(tasks_.begin());
  while (true) {
    Entry it = std::next(cursor);
    for (size_t slice = 0;
         slice < kPurgeSliceSteps && steps_left > 0 && it != tasks_.end();
         ++slice, --steps_left) {
      const Entry here = it++;
      // An empty entry is another tick's cursor.
      if (*here && (*here)->IsReleased()) purged.push_back(UnlinkLocked(here));
    }
    if (steps_left == 0 || it == tasks_.end()) break;
    // Park the cursor before the next unvisited entry and let the others in;
    // the cursor's entry is never taken out by anyone but this tick.
    tasks_.splice(it, tasks_, cursor);
    lock.Unlock();
    listed_tasks.Add(-static_cast<int64_t>(purged.size()));
    purged.clear();  // The list's holds end outside the lock.
    lock.Lock();
  }
  tasks_.erase(cursor);
  lock.Unlock();
  listed_tasks.Add(-static_cast<int64_t>(purged.size()));
  return 0;
}

std::shared_ptr<CBEKTask> CBEKMgr::UnlinkLocked(
    std::list<std::shared_ptr<CBEKTask>>::iterator entry) {
  std::shared_ptr<CBEKTask> task = std::move(*entry);
  tasks_.erase(entry);
  --listed_;
  CBEKTask::ListPlace& place = task->list_place_;
  CBEKTask* const prev = place.prev_same_cookie;
  CBEKTask* const next = place.next_same_cookie;
  if (prev != nullptr) prev->list_place_.next_same_cookie = next;
  if (next != nullptr) next->list_place_.prev_same_cookie = prev;
  if (prev == nullptr && next == nullptr) {
    by_cookie_.erase(place.cookie);
  } else {
    CookieChain& chain = by_cookie_.find(place.cookie)->second;
    if (prev == nullptr) chain.first = next;
    if (next == nullptr) chain.last = prev;
  }
  place = CBEKTask::ListPlace();
  return task;
}

bool CBEKMgr::AddTask(std::shared_ptr<CBEKTask> task) {
  if (!task) return false;
  CBEKTask* const raw = task.get();
  const uint32_t cookie = raw->GetCookie();
  if (!AddTaskLocked(std::move(task), raw, cookie)) return false;
  // Counted once the list lock is let go.
  stats::TheStatistics().listed_tasks.Add(1);
  return true;
}

bool CBEKMgr::AddTaskLocked(std::shared_ptr<CBEKTask>&& task, CBEKTask* raw,
                            uint32_t cookie) {
  MutexLock lock(list_lock_);
  CBEKTask::ListPlace& place = raw->list_place_;
  if (place.listed) return false;
  // Both insertions may throw (out of memory); the chain is made first, so
  // that a failure leaves nothing behind but an empty chain, dropped here.
  auto [chain_it, made] = by_cookie_.try_emplace(cookie);
  try {
    tasks_.push_back(std::move(task));
  } catch (...) {
    if (made) by_cookie_.erase(chain_it);
    throw;
  }
  CookieChain& chain = chain_it->second;
  place.listed = true;
  place.cookie = cookie;
  place.entry = std::prev(tasks_.end());
  place.prev_same_cookie = chain.last;
  place.next_same_cookie = nullptr;
  if (chain.last != nullptr) chain.last->list_place_.next_same_cookie = raw;
  if (chain.first == nullptr) chain.first = raw;
  chain.last = raw;
  ++listed_;
  return true;
}

bool CBEKMgr::RemoveTask(const CBEKTask* task) {
  if (task == nullptr) return false;
  std::shared_ptr<CBEKTask> removed;
  {
    MutexLock lock(list_lock_);
    if (!task->list_place_.listed) return false;
    removed = UnlinkLocked(task->list_place_.entry);
  }
  // Counted, and `removed` let go, after the lock is released.
  stats::TheStatistics().listed_tasks.Add(-1);
  return true;
}

std::shared_ptr<CBEKTask> CBEKMgr::FindTask(uint32_t cookie) const {
  MutexLock lock(list_lock_);
  const auto it = by_cookie_.find(cookie);
  if (it == by_cookie_.end()) return nullptr;
  return *it->second.first->list_place_.entry;
}

void CBEKMgr::RemoveAllTasks() {
  std::list<std::shared_ptr<CBEKTask>> removed;
  {
    MutexLock lock(list_lock_);
    // Holders other than the list may still reach a task (a work item, a
    // test); its place is cleared so that a later RemoveTask finds it not
    // listed.
    // A purge tick's cursor (an empty entry) stays where it is.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const auto here = it++;
      if (!*here) continue;
      (*here)->list_place_ = CBEKTask::ListPlace();
      removed.splice(removed.end(), tasks_, here);
    }
    by_cookie_.clear();
    listed_ = 0;
  }
  stats::TheStatistics().listed_tasks.Add(-static_cast<int64_t>(removed.size()));
}

size_t CBEKMgr::TaskCount() const {
  MutexLock lock(list_lock_);
  return listed_;
}

}  // namespace bek
