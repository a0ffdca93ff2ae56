#include "threads/thread_pool.h"

#include <new>
#include <string>
#include <thread>
#include <utility>

#include "bekobj/bekobj.h"

namespace bek {

CThreadPool::CThreadPool(IThreadPoolRunnable* owner, int32_t thread_count,
                         std::string thread_name, bool numbered)
    : owner_(owner),
      thread_count_(
          ThreadCountFor(thread_count, std::thread::hardware_concurrency())),
      thread_name_(std::move(thread_name)),
      numbered_(numbered),
      queue_(std::make_shared<CReqQueue>()) {}

CThreadPool::~CThreadPool() { Stop(); }

int32_t CThreadPool::ThreadCountFor(int32_t requested, unsigned processors) {
  // With 0 requested, 8 processors give 16 workers; hardware_concurrency may report 0 when it
  // cannot tell, which gives 2.
  if (requested != 0) return requested;
  if (processors == 0) processors = 1;
  return static_cast<int32_t>(2 * processors);
}

bool CThreadPool::Start() {
  MutexLock guard(control_lock_);
  StopLocked();
  try {
    for (int32_t i = 0; i < thread_count_; ++i) {
      std::string name = thread_name_;
      if (numbered_ && !name.empty()) name += "-" + std::to_string(i + 1);
      threads_.push_back(std::make_unique<CReqThread>(this, std::move(name)));
    }
  } catch (const std::bad_alloc&) {
    // The workers made so far stay in the array, none of them started.
    return false;
  }
  for (auto& thread : threads_) thread->Start();
  return true;
}

bool CThreadPool::Stop() {
  MutexLock guard(control_lock_);
  return StopLocked();
}

void CThreadPool::RequestStop() {
  MutexLock guard(control_lock_);
  for (auto& thread : threads_) thread->RequestStop();
}

bool CThreadPool::StopLocked() {
  // Every worker is told first, so that they all wind down together and the
  // waits below overlap instead of adding up.
  for (auto& thread : threads_) thread->RequestStop();
  bool all_ended = true;
  // Each wait has its own bound: three workers that never end take about 15 seconds in all at the
  // default 5000 ms.
  for (auto& thread : threads_) {
    if (!thread->Stop()) all_ended = false;
    thread.reset();
  }
  threads_.clear();
  // Comes after the waits so that items queued by workers while they wound down are destroyed too.
  queue_->Clear();
  return all_ended;
}

bool CThreadPool::AddRequest(std::unique_ptr<CRequest>& item) {
  if (!item) return false;
  return queue_->Add(std::move(item));
}

int32_t CThreadPool::GetReqQueue(std::shared_ptr<CReqQueue>* queue) {
  if (!queue) return E_FAIL;
  *queue = queue_;
  return 0;
}

int32_t CThreadPool::OnThreadStart() { return owner_->OnThreadStart(); }

int32_t CThreadPool::OnRequest(CRequest* item) {
  return owner_->OnRequest(item);
}

int32_t CThreadPool::OnThreadEnd() { return owner_->OnThreadEnd(); }

}  // namespace bek
