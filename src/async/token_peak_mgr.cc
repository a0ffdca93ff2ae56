#include "async/token_peak_mgr.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "async/token.h"
#include "engine/zq_log.h"
#include "http/http_client.h"
#include "request/bek_item.h"
#include "request/bek_task.h"

namespace bek {
namespace {

constexpr int32_t kCmdAsyncQuery = 4;
constexpr int32_t kCmdDataReady = 7;

// Result codes of a delivery.
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultNotPerformed = 5;

bool CarriesData(int32_t status) {
  return status == kTokenReady || status == kTokenReadyMaybe;
}

std::atomic<uint32_t> default_poll_interval_ms{kPollIntervalMs};

}  // namespace

uint32_t DefaultPollIntervalMs() { return default_poll_interval_ms.load(); }

void SetDefaultPollIntervalForTesting(uint32_t ms) {
  default_poll_interval_ms.store(ms != 0 ? ms : kPollIntervalMs);
}

CTokenPeakMgr::CTokenPeakMgr(uint32_t poll_interval_ms)
    : poll_interval_ms_(poll_interval_ms) {}

CTokenPeakMgr::~CTokenPeakMgr() { Stop(); }

bool CTokenPeakMgr::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (client_) return true;
      client_ = std::make_unique<CHttpClient>();
      // Not examined: a client that did not open answers with no status.
      client_->Open();
    }
    if (timer_) return true;
    timer_ = std::make_unique<CTimerThread>(
        static_cast<ITimerThreadRunnable*>(this));
    timer_->interval.store(poll_interval_ms_);
    timer_->Start();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CTokenPeakMgr::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  if (abandoned_) return;
  if (timer_) {
    // Without lock_: a tick in progress holds it and must be able to end.
    const bool ended = timer_->Stop();
    // An abandoned timer thread no longer touches its CTimerThread, so the
    // timer can go either way.
    timer_.reset();
    if (!ended) {
      abandoned_ = true;
      // The abandoned tick may still hold lock_ and use the tokens, the
      // client and the last data: leave them all alive (the engine then
      // leaks this manager rather than destroying it).
      return;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  queue_.Clear();
  ReleaseLast();
  if (client_) {
    client_->Close();
    client_.reset();
  }
}

void CTokenPeakMgr::Attach(IObServer* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  observers_.push_back(observer);
}

void CTokenPeakMgr::Detach(IObServer* observer) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void CTokenPeakMgr::Notify() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A copy, so that an observer may Attach or Detach from inside Update.
  const std::vector<IObServer*> observers = observers_;
  for (IObServer* observer : observers) {
    try {
      observer->Update();
    } catch (...) {
      // One failing observer neither stops the others nor the operation
      // that delivers.
    }
  }
}

bool CTokenPeakMgr::Claim(CBEKTask* task) {
  if (task == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  switch (task->GetCmd()) {
    case kCmdAsyncQuery:
      return SubmitQuery(task);
    case kCmdDataReady:
      return DataReady(task);
    default:
      return false;
  }
}

bool CTokenPeakMgr::SubmitQuery(CBEKTask* task) {
  if (task->IsCancelled() || task->IsReleased()) return true;
  unsigned char* body = nullptr;
  int32_t length = 0;
  if (task->GetItem() != nullptr) {
    // The result code is not examined: a failed call leaves no body, which
    // parses as status 8 and leaves the token for one more submission.
    task->GetItem()->Dispatch(client_.get(), *task, &body, length);
  }
  std::unique_ptr<unsigned char[]> body_owner(body);
  if (task->IsCancelled() || task->IsReleased()) {
    // Withdrawn while the submission was in flight: the client's CancelFor
    // is waiting for this lock and will find no token. A query the server
    // now holds pending would be followed by nobody, so it is cancelled on
    // the server here.
    CToken orphan(this);
    orphan.Bind(task);
    if (orphan.ParseResponse(body, length) == kTokenPending) {
      orphan.CancelOnServer();
    }
    return true;
  }

  std::unique_ptr<CToken> token(new (std::nothrow) CToken(this));
  if (!token) return false;
  token->Bind(task);
  const int32_t status = token->ParseResponse(body, length);
  if (CarriesData(status)) {
    // The token stays out of the queue during the delivery, so a sink that
    // cancels from inside it cannot reach (and destroy) it. The task is
    // still held by the work item that runs this claim.
    SetLast(*token, status);
    Notify();
    task->SetFinished();
    return true;
  }
  // Pending (now a check task) or failed (still command 4, submitted once
  // more by its next poll).
  queue_.PushBack(std::move(token));
  return true;
}

bool CTokenPeakMgr::DataReady(CBEKTask* task) {
  if (task->GetParams().size() != 1) return false;
  const std::string query_id = task->GetParams()[0];
  // An empty id names no query; it would otherwise take a token whose
  // submission failed (it has no id yet) and deliver it as not performed.
  std::unique_ptr<CToken> token;
  if (!query_id.empty()) token = queue_.TakeByQueryId(query_id);
  if (token) {
    TheLog()(kLogLevelAsync).Write("Data ready: %s", query_id.c_str());
    const int32_t status = token->CheckNow();
    SetLast(*token, status);
    Notify();
    // The token's task may have been removed by a sink; only the token goes.
    token.reset();
  }
  task->SetFinished();
  task->SetReleased();
  return true;
}

bool CTokenPeakMgr::CancelFor(CBEKTask* task) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::unique_ptr<CToken> token = queue_.TakeByTask(task);
  if (!token) return false;
  return token->CancelOnServer() == kTokenCancelled;
}

int32_t CTokenPeakMgr::OnTimerStart() { return 0; }

int32_t CTokenPeakMgr::OnTimer() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::unique_ptr<CToken> token = queue_.PopFront();
  if (!token) return 1;
  const int32_t status = token->Poll();
  if (status == kTokenReady) {
    TheLog()(kLogLevelAsync).Write("Timer Data ready: ");
    SetLast(*token, kTokenReady);
    Notify();
  } else if (status == kTokenPending) {
    TheLog()(kLogLevelAsync)
        .Write("Timer pending: %s", token->GetQueryId().c_str());
    queue_.PushBack(std::move(token));
  }
  // Any other status drops the token without a delivery.
  return 0;
}

int32_t CTokenPeakMgr::OnTimerEnd() { return 0; }

void CTokenPeakMgr::ReleaseLast() {
  last_data_.reset();
  last_length_ = 0;
  last_cmd_ = 0;
}

void CTokenPeakMgr::SetLast(const CToken& token, int32_t status) {
  ReleaseLast();
  unsigned char* data = nullptr;
  int32_t length = 0;
  token.CopyData(&data, length);
  last_data_.reset(data);
  last_length_ = data != nullptr ? length : 0;
  last_cookie_ = token.GetCookie();
  last_result_ = CarriesData(status) ? kResultOk : kResultNotPerformed;
  last_cmd_ = token.GetCmd();
}

const unsigned char* CTokenPeakMgr::GetLastData() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_data_.get();
}

int32_t CTokenPeakMgr::GetLastLength() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_length_;
}

uint32_t CTokenPeakMgr::GetLastCookie() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_cookie_;
}

int32_t CTokenPeakMgr::GetLastResult() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_result_;
}

int32_t CTokenPeakMgr::GetLastCmd() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_cmd_;
}

CHttpClient* CTokenPeakMgr::GetHttpClient() const { return client_.get(); }

size_t CTokenPeakMgr::QueuedCount() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return queue_.size();
}

}  // namespace bek
