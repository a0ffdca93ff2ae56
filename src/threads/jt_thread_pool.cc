/*
 * Forwards start, stop and queue calls to a replaceable worker pool, and the pool's thread
 * callbacks to overridable hooks. Each forwarding call copies the shared pointer under the lock
 * and works on the copy. CreatePool must come first, or StartPool and QueueRequest return false.
 */
#include "threads/jt_thread_pool.h"

#include <new>
#include <utility>

namespace bek {

CJTThreadPool::~CJTThreadPool() {
  // Emptying pool_ first makes a QueueRequest from a still running item return false; stopping
  // outside the lock keeps that item from blocking on it while Stop waits.
  std::shared_ptr<CThreadPool> pool;
  {
    MutexLock guard(pool_lock_);
    pool.swap(pool_);
  }
  if (pool) pool->Stop();
}

std::shared_ptr<CThreadPool> CJTThreadPool::CurrentPool() {
  MutexLock guard(pool_lock_);
  return pool_;
}

bool CJTThreadPool::CreatePool(int thread_count, std::string thread_name,
                               bool numbered) {
  std::shared_ptr<CThreadPool> fresh;
  try {
    // Built before the swap, so running out of memory leaves the current pool untouched.
    fresh = std::make_shared<CThreadPool>(this, thread_count,
                                          std::move(thread_name), numbered);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::shared_ptr<CThreadPool> earlier;
  {
    MutexLock guard(pool_lock_);
    earlier = std::exchange(pool_, std::move(fresh));
  }
  // A replaced pool must not keep serving work nobody can stop any more.
  if (earlier) earlier->Stop();
  return true;
}

bool CJTThreadPool::StartPool() {
  std::shared_ptr<CThreadPool> pool = CurrentPool();
  return pool && pool->Start();
}

bool CJTThreadPool::StopPool() {
  std::shared_ptr<CThreadPool> pool = CurrentPool();
  return pool ? pool->Stop() : true;
}

void CJTThreadPool::RequestStopPool() {
  std::shared_ptr<CThreadPool> pool = CurrentPool();
  if (pool) pool->RequestStop();
}

bool CJTThreadPool::QueueRequest(std::unique_ptr<CRequest>& item) {
  if (!item) return false;
  // The copy keeps the pool object alive, not running: a Stop may still come before AddRequest.
  std::shared_ptr<CThreadPool> pool = CurrentPool();
  return pool && pool->AddRequest(item);
}

int32_t CJTThreadPool::OnThreadStart() {
  InitThread();
  return 0;
}

int32_t CJTThreadPool::OnRequest(CRequest* item) {
  ExecRequest(item);
  return 0;
}

int32_t CJTThreadPool::OnThreadEnd() {
  TermThread();
  return 0;
}

int32_t CJTThreadPool::ExecRequest(CRequest* item) {
  if (!item) return 0;
  return item->Execute();
}

}  // namespace bek
