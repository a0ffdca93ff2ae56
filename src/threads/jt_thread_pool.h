// The worker-pool adapter: the one way the engine reaches its worker pool.
#ifndef BEKOBJ_THREADS_JT_THREAD_POOL_H_
#define BEKOBJ_THREADS_JT_THREAD_POOL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "threads/request.h"
#include "threads/thread_pool.h"
#include "threads/thread_pool_runnable.h"

namespace bek {

// Embedded in the application object, which outlives every caller. Safe to
// call from any thread: CreatePool/StartPool/StopPool run on the thread that
// starts and stops the engine, QueueRequest on the host's calling threads
// (and on workers whose items queue further work).
//
// It owns its pool. The pool is held by std::shared_ptr only so that a
// QueueRequest running on another thread keeps the pool it found alive while
// CreatePool replaces it; pool_lock_ is held just to read or swap the
// pointer, never across a Start, Stop or Add.
//
// The workers call OnThreadStart/OnRequest/OnThreadEnd, several at once.
// A subclass that overrides InitThread, TermThread or ExecRequest must call
// StopPool in its own destructor, so that no worker calls into a half-
// destroyed object.
class CJTThreadPool : public IThreadPoolRunnable {
 public:
  CJTThreadPool() = default;
  // Stops and destroys the pool, if there is one.
  virtual ~CJTThreadPool();
  CJTThreadPool(const CJTThreadPool&) = delete;
  CJTThreadPool& operator=(const CJTThreadPool&) = delete;

  // Creates a pool of `thread_count` workers (0: twice the processors, at
  // least 2) with this object as owner. A pool made earlier is stopped
  // (its queued items destroyed unexecuted) and replaced. False only when
  // the pool object cannot be created.
  // The workers are named as CThreadPool says.
  bool CreatePool(int thread_count, std::string thread_name = {},
                  bool numbered = true) EXCLUDES(pool_lock_);
  // The pool's Start; false when there is no pool.
  bool StartPool();
  // The pool's Stop, when there is a pool: every worker is stopped (each
  // within ThreadStopBound(), else abandoned) and every queued item is
  // destroyed unexecuted. The pool stays and can be started again. True when
  // every worker ended (or there is no pool), false when one was abandoned.
  bool StopPool();
  // Signals every worker's stop without waiting; a later StopPool waits.
  void RequestStopPool();
  // Queues `item` and moves from it; the pool then owns it and always
  // destroys it, executed or not. False, with `item` left untouched and
  // still the caller's, when there is no pool or no item.
  bool QueueRequest(std::unique_ptr<CRequest>& item);

  // IThreadPoolRunnable: called on the worker threads.
  // InitThread(), then 0.
  int32_t OnThreadStart() override;
  // ExecRequest(item), then 0 whatever it gave (so workers end only through
  // StopPool).
  int32_t OnRequest(CRequest* item) override;
  // TermThread(), then 0.
  int32_t OnThreadEnd() override;

 protected:
  // Per-thread set-up and clean-up of a worker; nothing is needed here.
  virtual void InitThread() {}
  virtual void TermThread() {}
  // 0 for a null item, else the item's Execute result. Exceptions from the
  // item pass through to the worker, which swallows them.
  virtual int32_t ExecRequest(CRequest* item);

 private:
  std::shared_ptr<CThreadPool> CurrentPool() EXCLUDES(pool_lock_);

  Mutex pool_lock_;
  // Guarded by pool_lock_.
  std::shared_ptr<CThreadPool> pool_ GUARDED_BY(pool_lock_);
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_JT_THREAD_POOL_H_
