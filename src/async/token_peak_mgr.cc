#include "async/token_peak_mgr.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "async/async_task.h"
#include "async/token.h"
#include "base/zq_log.h"
#include "http/http_client.h"
#include "http/http_transport.h"
#include "threads/request.h"

namespace bek {
namespace {

// Opened clients waiting for the next exchange beyond one per worker; more
// are closed when given back. A tick and the cancel thread fit.
constexpr size_t kIdleClientsBeyondWorkers = 2;

size_t MaxIdleClients(const EngineSettings& settings) {
  return static_cast<size_t>(std::max(settings.workers, 1)) +
         kIdleClientsBeyondWorkers;
}

// At most this many notices wait for their flights at once (one per query
// id); a notice beyond them is taken over as one that matches nothing. A
// flight ends within the request limit, so they do not wait long, but the
// notices come from outside.
constexpr size_t kMaxPendingNotices = 64;

// A client for a lease when none is idle. Its Open is not examined, as at
// Start: a client that did not open answers with no status. Null when memory
// runs out.
std::unique_ptr<CHttpClient> MakeClient(
    const std::shared_ptr<HttpTransport>& transport) {
  try {
    auto client = std::make_unique<CHttpClient>(transport);
    client->Open();
    return client;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CarriesData(int32_t status) {
  return status == kTokenReady || status == kTokenReadyMaybe;
}

// The delivery running on this thread (a CTokenPeakMgr::LastDelivery), or
// null. Set by Deliver around the observers' calls.
thread_local const void* current_delivery = nullptr;

class DeliveryScope {
 public:
  explicit DeliveryScope(const void* delivery) : previous_(current_delivery) {
    current_delivery = delivery;
  }
  ~DeliveryScope() { current_delivery = previous_; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  const void* const previous_;
};

}  // namespace

// A query cancelled on the server by the cancel thread. Owns its token until
// it is destroyed, executed or not (the pool destroys queued items at Stop);
// either way the manager's count of cancellations goes down.
class CTokenPeakMgr::ServerCancel : public CRequest {
 public:
  ServerCancel(CTokenPeakMgr* mgr, std::unique_ptr<CToken> token)
      : mgr_(mgr), token_(std::move(token)) {}
  ~ServerCancel() override {
    token_.reset();
    mgr_->CancelDone();
  }

  // The answer is not examined: nobody waits for it, and a query the server
  // did not cancel simply expires there.
  int Execute() override {
    token_->CancelOnServer();
    return 0;
  }

 private:
  CTokenPeakMgr* const mgr_;
  std::unique_ptr<CToken> token_;
};

CTokenPeakMgr::CTokenPeakMgr(std::shared_ptr<const EngineSettings> settings,
                             std::shared_ptr<HttpTransport> transport)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const EngineSettings>()),
      transport_(transport ? std::move(transport)
                           : std::make_shared<HttpTransport>(settings_)),
      poll_interval_ms_(settings_->poll_interval_ms),
      clients_(MaxIdleClients(*settings_),
               [transport = transport_] { return MakeClient(transport); }) {}

CTokenPeakMgr::CTokenPeakMgr(uint32_t poll_interval_ms)
    : settings_(std::make_shared<const EngineSettings>()),
      transport_(std::make_shared<HttpTransport>(settings_)),
      poll_interval_ms_(poll_interval_ms),
      clients_(MaxIdleClients(*settings_),
               [transport = transport_] { return MakeClient(transport); }) {}

CTokenPeakMgr::~CTokenPeakMgr() { Stop(); }

bool CTokenPeakMgr::Start() {
  MutexLock lifecycle(lifecycle_lock_);
  try {
    if (clients_.Open()) {
      auto client = std::make_unique<CHttpClient>(transport_);
      // Not examined: a client that did not open answers with no status.
      client->Open();
      clients_.Put(std::move(client));
    }
    {
      MutexLock lock(lock_);
      stopped_ = false;
    }
    if (!cancel_started_) {
      if (cancel_pool_.CreatePool(1, "bek-cancel", /*numbered=*/false) &&
          cancel_pool_.StartPool()) {
        cancel_started_ = true;
      }
    }
    if (timer_) return true;
    timer_ = std::make_unique<CTimerThread>(
        static_cast<ITimerThreadRunnable*>(this), "bek-poll");
    timer_->interval.store(poll_interval_ms_);
    timer_->Start();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CTokenPeakMgr::RequestStop() {
  MutexLock lifecycle(lifecycle_lock_);
  if (timer_) timer_->RequestStop();
  cancel_pool_.RequestStopPool();
}

bool CTokenPeakMgr::Stop() {
  MutexLock lifecycle(lifecycle_lock_);
  if (abandoned_) return false;
  {
    // Exchanges that end from here on drop their tokens.
    MutexLock lock(lock_);
    stopped_ = true;
  }
  // Both threads are told first, so that they wind down together.
  if (timer_) timer_->RequestStop();
  cancel_pool_.RequestStopPool();
  bool ended = true;
  if (timer_) {
    // Without lock_: a tick in progress takes it when its exchange ends.
    if (!timer_->Stop()) ended = false;
    // An abandoned timer thread no longer touches its CTimerThread, so the
    // timer can go either way.
    timer_.reset();
  }
  if (cancel_started_) {
    // Cancellations still queued are dropped with their tokens.
    if (!cancel_pool_.StopPool()) ended = false;
    cancel_started_ = false;
  }
  if (!ended) {
    abandoned_ = true;
    // The abandoned thread may still use tokens, clients and the last data:
    // leave them all alive (the engine then leaks this manager rather than
    // destroying it).
    return false;
  }
  CTokenQueue dropped;
  std::shared_ptr<const LastDelivery> last;
  {
    MutexLock lock(lock_);
    queue_.Swap(dropped);
    last.swap(last_);
    pending_notices_.clear();
  }
  // A client still leased is closed when its exchange gives it back.
  clients_.Close();
  // The tokens and the last data go here, outside the lock.
  return true;
}

void CTokenPeakMgr::Attach(IObServer* observer) {
  if (observer == nullptr) return;
  MutexLock lock(lock_);
  observers_.push_back(observer);
}

void CTokenPeakMgr::Detach(IObServer* observer) {
  MutexLock lock(lock_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void CTokenPeakMgr::Notify() {
  // A copy, so that no lock is held during the calls and an observer may
  // Attach or Detach from inside Update.
  std::vector<IObServer*> observers;
  {
    MutexLock lock(lock_);
    observers = observers_;
  }
  for (IObServer* observer : observers) {
    try {
      observer->Update();
    } catch (...) {
      // One failing observer neither stops the others nor the operation
      // that delivers.
    }
  }
}

bool CTokenPeakMgr::Takes(const IAsyncTask& task) {
  return task.GetCmd() == kCmdAsyncQuery ||
         (task.GetCmd() == kCmdDataReady && task.GetParams().size() == 1);
}

bool CTokenPeakMgr::Claim(IAsyncTask* task) {
  if (task == nullptr) return false;
  switch (task->GetCmd()) {
    case kCmdAsyncQuery:
      return SubmitQuery(task);
    case kCmdDataReady:
      return DataReady(task);
    default:
      return false;
  }
}

void CTokenPeakMgr::BeginFlightLocked(const IAsyncTask* task,
                                      std::string query_id) {
  in_flight_.push_back(
      InFlight{task, false, std::move(query_id), ++flight_seq_});
}

bool CTokenPeakMgr::MayEndWithLocked(const std::string& query_id,
                                     uint64_t seq) const {
  return std::any_of(in_flight_.begin(), in_flight_.end(),
                     [&](const InFlight& flight) {
                       return flight.seq <= seq &&
                              (flight.query_id.empty() ||
                               flight.query_id == query_id);
                     });
}

std::unique_ptr<CToken> CTokenPeakMgr::EndFlight(std::unique_ptr<CToken> token,
                                                 bool requeue, bool* withdrawn,
                                                 bool* noticed) {
  const IAsyncTask* task = token->GetTask();
  // Only this thread touches the token while it is in flight.
  const std::string& query_id = token->GetResult().query_id();
  if (noticed != nullptr) *noticed = false;
  MutexLock lock(lock_);
  auto flight = std::find_if(
      in_flight_.begin(), in_flight_.end(),
      [task](const InFlight& f) { return f.task == task; });
  const bool marked = flight != in_flight_.end() && flight->withdrawn;
  // The flags are read under lock_ as well, so that a Withdraw (flag first,
  // then CancelFor) either is seen here or finds the token in the queue.
  *withdrawn = marked || stopped_ ||
               (task != nullptr && (task->IsCancelled() || task->IsReleased()));
  bool keep_flying = false;
  if (!*withdrawn && requeue && !query_id.empty() &&
      flight != in_flight_.end()) {
    auto notice = std::find_if(
        pending_notices_.begin(), pending_notices_.end(),
        [&](const PendingNotice& n) {
          return n.query_id == query_id && n.seq >= flight->seq;
        });
    if (notice != pending_notices_.end()) {
      // Instead of the queue, the token goes on to its check on this thread,
      // still listed (CancelFor reaches it there), now with its id known.
      pending_notices_.erase(notice);
      flight->query_id = query_id;
      keep_flying = true;
    }
  }
  if (!keep_flying && flight != in_flight_.end()) in_flight_.erase(flight);
  // Notices whose last possible match has just ended are taken over as ones
  // that match nothing: they were finished when they came.
  for (auto it = pending_notices_.begin(); it != pending_notices_.end();) {
    if (MayEndWithLocked(it->query_id, it->seq)) {
      ++it;
    } else {
      it = pending_notices_.erase(it);
    }
  }
  if (keep_flying) {
    *noticed = true;
    return token;
  }
  if (*withdrawn || !requeue) return token;
  queue_.PushBack(std::move(token));
  return nullptr;
}

void CTokenPeakMgr::Requeue(std::unique_ptr<CToken> token) {
  bool withdrawn = false;
  bool noticed = false;
  token = EndFlight(std::move(token), /*requeue=*/true, &withdrawn, &noticed);
  if (noticed) {
    CheckForNotice(std::move(token));
    return;
  }
  // Queued (nothing handed back), or withdrawn: a query the server holds
  // pending is cancelled there.
  Discard(std::move(token));
}

void CTokenPeakMgr::Discard(std::unique_ptr<CToken> token) {
  if (!token) return;
  // Only a pending query (a check task) exists on the server; CancelOnServer
  // would send nothing for any other.
  if (token->GetCmd() != kCmdAsyncCheck) return;
  {
    MutexLock lock(lock_);
    if (stopped_) return;
    ++cancels_;
  }
  std::unique_ptr<CRequest> item;
  try {
    item = std::make_unique<ServerCancel>(this, std::move(token));
  } catch (const std::bad_alloc&) {
    CancelDone();
    return;
  }
  // A refused item is destroyed here, which counts the cancellation done.
  cancel_pool_.QueueRequest(item);
}

void CTokenPeakMgr::CancelDone() {
  {
    MutexLock lock(lock_);
    if (cancels_ > 0) --cancels_;
  }
  cancels_done_.NotifyAll();
}

bool CTokenPeakMgr::SubmitQuery(IAsyncTask* task) {
  if (task->IsCancelled() || task->IsReleased()) return true;
  std::unique_ptr<CToken> token(new (std::nothrow) CToken(this));
  // Out of memory: the request manager runs the task directly.
  if (!token) return false;
  token->Bind(task);
  std::function<void()> answered_hook;
  {
    MutexLock lock(lock_);
    // No query id yet: the answer gives it.
    BeginFlightLocked(task, std::string());
    answered_hook = answered_hook_;
  }
  CommandResult call{NotPerformed, Block()};
  if (task->CanRunCommand()) {
    ClientLease lease = LeaseClient();
    call = task->RunCommand(lease.get());
  }
  token->SetCallResult(call.code);
  // A failed call leaves no body, which parses as kTokenFailed and leaves the
  // token for one more submission at its next poll.
  const int32_t status =
      token->ParseResponse(call.block.data(), call.block.length());
  call.block = Block();
  if (answered_hook) answered_hook();

  bool withdrawn = false;
  if (CarriesData(status)) {
    token = EndFlight(std::move(token), /*requeue=*/false, &withdrawn);
    if (!withdrawn) {
      // Finished before the delivery, so that a sink that releases the
      // request from inside it has it removed at once. The token is out of
      // every list: a sink that cancels cannot reach it.
      task->SetFinished();
      Deliver(*token, Ok, /*with_data=*/true);
    }
    return true;
  }
  // Pending (now a check task) or failed (still kCmdAsyncQuery): queued for the
  // ticks, unless the query was withdrawn while its submission was in
  // flight; then a query the server holds pending is cancelled there. A
  // notice that came for its id meanwhile is applied at once.
  Requeue(std::move(token));
  return true;
}

bool CTokenPeakMgr::DataReady(IAsyncTask* task) {
  if (task->GetParams().size() != 1) return false;
  const std::string query_id = task->GetParams()[0];
  // An empty id names no query; it would otherwise take a token whose
  // submission failed (it has no id yet) and deliver it as not performed.
  std::unique_ptr<CToken> token;
  if (!query_id.empty()) {
    MutexLock lock(lock_);
    token = queue_.TakeByQueryId(query_id);
    if (token) {
      BeginFlightLocked(token->GetTask(), query_id);
    } else if (MayEndWithLocked(query_id, flight_seq_)) {
      // The token may be on its way back into the queue under this id: the
      // flight that brings it checks it for this notice.
      auto same = std::find_if(
          pending_notices_.begin(), pending_notices_.end(),
          [&](const PendingNotice& n) { return n.query_id == query_id; });
      if (same != pending_notices_.end()) {
        same->seq = flight_seq_;
      } else if (pending_notices_.size() < kMaxPendingNotices) {
        pending_notices_.push_back(PendingNotice{query_id, flight_seq_});
      }
    }
  }
  if (token) CheckForNotice(std::move(token));
  task->SetFinished();
  task->SetReleased();
  return true;
}

void CTokenPeakMgr::CheckForNotice(std::unique_ptr<CToken> token) {
  TheLog()(kLogLevelAsync).Write("Data ready: %s", token->GetQueryId().c_str());
  const int32_t status = token->CheckNow();
  bool withdrawn = false;
  token = EndFlight(std::move(token), /*requeue=*/false, &withdrawn);
  if (withdrawn) {
    Discard(std::move(token));
    return;
  }
  // Delivered whatever the answer, so the query's task is finished (before
  // the delivery, as at a tick); the token goes afterwards.
  token->GetTask()->SetFinished();
  Deliver(*token, CarriesData(status) ? Ok : NotPerformed, CarriesData(status));
}

bool CTokenPeakMgr::CancelFor(IAsyncTask* task) {
  if (task == nullptr) return false;
  std::unique_ptr<CToken> token;
  {
    MutexLock lock(lock_);
    for (InFlight& flight : in_flight_) {
      if (flight.task == task) {
        // Dealt with by the thread of the exchange, when it ends.
        flight.withdrawn = true;
        return true;
      }
    }
    token = queue_.TakeByTask(task);
  }
  if (!token) return false;
  Discard(std::move(token));
  return true;
}

int32_t CTokenPeakMgr::OnTimerStart() { return 0; }

int32_t CTokenPeakMgr::OnTimer() {
  std::unique_ptr<CToken> token;
  {
    MutexLock lock(lock_);
    token = queue_.PopFront();
    if (!token) return 1;
    BeginFlightLocked(token->GetTask(), token->GetQueryId());
  }
  // A check for a pending query, a new submission for one whose submission
  // failed.
  const int32_t status = token->Poll();
  bool withdrawn = false;
  if (status == kTokenPending) {
    TheLog()(kLogLevelAsync)
        .Write("Timer pending: %s", token->GetQueryId().c_str());
    Requeue(std::move(token));
    return 0;
  }
  token = EndFlight(std::move(token), /*requeue=*/false, &withdrawn);
  if (withdrawn) return 0;
  if (CarriesData(status)) {
    TheLog()(kLogLevelAsync)
        .Write("Timer Data ready: %s", token->GetQueryId().c_str());
    token->GetTask()->SetFinished();
    Deliver(*token, Ok, /*with_data=*/true);
  } else {
    GiveUp(*token);
  }
  return 0;
}

int32_t CTokenPeakMgr::OnTimerEnd() { return 0; }

void CTokenPeakMgr::GiveUp(const CToken& token) {
  const int32_t call = token.GetCallResult();
  if (IAsyncTask* task = token.GetTask()) task->SetFinished();
  Deliver(token, call != Ok ? call : NotPerformed,
          /*with_data=*/false);
}

void CTokenPeakMgr::Deliver(const CToken& token, int32_t result,
                            bool with_data) {
  std::shared_ptr<LastDelivery> delivery;
  try {
    delivery = std::make_shared<LastDelivery>();
  } catch (const std::bad_alloc&) {
    return;
  }
  if (with_data) {
    delivery->data = token.CopyData();
  }
  delivery->cookie = token.GetCookie();
  delivery->result = result;
  delivery->cmd = token.GetCmd();
  {
    MutexLock lock(lock_);
    last_ = delivery;
  }
  DeliveryScope scope(delivery.get());
  Notify();
}

const CTokenPeakMgr::LastDelivery* CTokenPeakMgr::CurrentDelivery() {
  return static_cast<const LastDelivery*>(current_delivery);
}

// Inside an Update the getters answer from the delivery of the calling
// thread, which that thread's stack keeps alive; outside one, from the latest
// delivery, whose data lives until the next delivery or Stop.
const unsigned char* CTokenPeakMgr::GetLastData() const {
  if (const LastDelivery* d = CurrentDelivery()) return d->data.data();
  MutexLock lock(lock_);
  return last_ ? last_->data.data() : nullptr;
}

int32_t CTokenPeakMgr::GetLastLength() const {
  if (const LastDelivery* d = CurrentDelivery()) return d->data.length();
  MutexLock lock(lock_);
  return last_ ? last_->data.length() : 0;
}

uint32_t CTokenPeakMgr::GetLastCookie() const {
  if (const LastDelivery* d = CurrentDelivery()) return d->cookie;
  MutexLock lock(lock_);
  return last_ ? last_->cookie : 0;
}

int32_t CTokenPeakMgr::GetLastResult() const {
  if (const LastDelivery* d = CurrentDelivery()) return d->result;
  MutexLock lock(lock_);
  return last_ ? last_->result : 0;
}

int32_t CTokenPeakMgr::GetLastCmd() const {
  if (const LastDelivery* d = CurrentDelivery()) return d->cmd;
  MutexLock lock(lock_);
  return last_ ? last_->cmd : 0;
}

size_t CTokenPeakMgr::QueuedCount() const {
  MutexLock lock(lock_);
  return queue_.size();
}

void CTokenPeakMgr::SetSubmissionAnsweredHookForTesting(
    std::function<void()> hook) {
  MutexLock lock(lock_);
  answered_hook_ = std::move(hook);
}

bool CTokenPeakMgr::WaitForCancels(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(lock_);
  while (cancels_ != 0 && cancels_done_.WaitUntil(lock_, deadline)) {
  }
  return cancels_ == 0;
}

}  // namespace bek
