// The callbacks a worker pool forwards to its owner.
#ifndef BEKOBJ_THREADS_THREAD_POOL_RUNNABLE_H_
#define BEKOBJ_THREADS_THREAD_POOL_RUNNABLE_H_

#include <cstdint>

#include "threads/request.h"

namespace bek {

// Implemented by the owner of a CThreadPool (CJTThreadPool); called on the
// pool's worker threads, several at once. Each returns a status, negative for
// failure. The owner must stop its pool before any part of it is destroyed:
// a worker calls in until it has been stopped (or abandoned).
class IThreadPoolRunnable {
 public:
  // Once per worker, before it first waits for work. A failure ends that
  // worker before it serves anything, without OnThreadEnd.
  virtual int32_t OnThreadStart() = 0;
  // Once for every item the worker takes; `item` stays the worker's, which
  // destroys it afterwards. A failure ends the worker after this item.
  virtual int32_t OnRequest(CRequest* item) = 0;
  // Once per worker after its loop has ended; not for an abandoned worker.
  virtual int32_t OnThreadEnd() = 0;

 protected:
  ~IThreadPoolRunnable() = default;
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_THREAD_POOL_RUNNABLE_H_
