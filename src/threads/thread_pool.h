// The worker pool: a queue of work items and the threads that serve it.
#ifndef BEKOBJ_THREADS_THREAD_POOL_H_
#define BEKOBJ_THREADS_THREAD_POOL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "threads/req_queue.h"
#include "threads/req_thread.h"
#include "threads/request.h"
#include "threads/thread_pool_runnable.h"

namespace bek {

// Owned by CJTThreadPool. Start and Stop may be called from any thread and
// are serialised by control_lock_, which they hold while they wait for
// workers; the workers never take it. AddRequest may be called from any thread
// at any time, also while the pool is stopped (the item then waits for the
// next Start, which destroys it, or for the pool's destruction).
//
// The queue is held by std::shared_ptr and co-owned by every worker, so an
// abandoned worker never outlives what it touches (threads/thread_record.h).
class CThreadPool : public IReqThreadRunnable {
 public:
  // `owner` is not owned; it must outlive the pool's running workers.
  // `thread_count` 0 asks for ThreadCountFor(0, processors). The workers
  // are named `thread_name` followed by "-1", "-2", ... when `numbered`,
  // else `thread_name` alone (none when it is empty).
  CThreadPool(IThreadPoolRunnable* owner, int32_t thread_count,
              std::string thread_name = {}, bool numbered = true);
  // Stop(), then the queue goes (destroying any item still in it, unless an
  // abandoned worker still holds it).
  virtual ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // The number of workers for a requested count: 0 becomes twice
  // `processors`, taking 1 for a processor count of 0 (so at least 2); any
  // other value stays as it is (a negative count starts no worker).
  static int32_t ThreadCountFor(int32_t requested, unsigned processors);

  int32_t GetThreadCount() const { return thread_count_; }

  // Stops whatever runs (deleting every queued item), then creates and
  // starts a fresh set of workers. False only when a worker object cannot be
  // created; a worker whose thread cannot be created is kept, not running.
  bool Start() EXCLUDES(control_lock_);
  // Signals every worker first, then waits for them one after the other
  // (each may take up to ThreadStopBound(), but the others wind down
  // meanwhile), then destroys every queued item unexecuted. True when every
  // worker ended, false when one was abandoned.
  bool Stop() EXCLUDES(control_lock_);
  // Signals every worker's stop without waiting (see
  // CTimerThread::RequestStop); a later Stop waits for them.
  void RequestStop() EXCLUDES(control_lock_);
  // Queues `item` and moves from it; false (item left with the caller) for a
  // null item.
  bool AddRequest(std::unique_ptr<CRequest>& item);

  // IReqThreadRunnable: called by the workers.
  int32_t GetReqQueue(std::shared_ptr<CReqQueue>* queue) override;
  int32_t OnThreadStart() override;
  int32_t OnRequest(CRequest* item) override;
  int32_t OnThreadEnd() override;

 private:
  // REQUIRES: control_lock_ held.
  bool StopLocked() REQUIRES(control_lock_);

  // Constant after construction.
  IThreadPoolRunnable* const owner_;
  const int32_t thread_count_;
  const std::string thread_name_;
  const bool numbered_;
  const std::shared_ptr<CReqQueue> queue_;

  Mutex control_lock_;
  // Guarded by control_lock_. In creation order.
  std::vector<std::unique_ptr<CReqThread>> threads_ GUARDED_BY(control_lock_);
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_THREAD_POOL_H_
