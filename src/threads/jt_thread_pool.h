// The worker-pool adapter. (Placeholder: the worker pool replaces this file.)
#ifndef BEKOBJ_THREADS_JT_THREAD_POOL_H_
#define BEKOBJ_THREADS_JT_THREAD_POOL_H_

#include <memory>

#include "request/request.h"

namespace bek {

class CJTThreadPool {
 public:
  virtual ~CJTThreadPool() = default;
  bool CreatePool(int thread_count);
  bool StartPool();
  void StopPool();
  // Takes `item` (moves from it) only when it returns true.
  bool QueueRequest(std::unique_ptr<CRequest>& item);
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_JT_THREAD_POOL_H_
