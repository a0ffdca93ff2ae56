// The worker pool's first-in-first-out list of work items.
#ifndef BEKOBJ_THREADS_REQ_QUEUE_H_
#define BEKOBJ_THREADS_REQ_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/mutex.h"
#include "threads/auto_reset_event.h"
#include "threads/request.h"

namespace bek {

// Owned by CThreadPool through a std::shared_ptr that each worker thread
// co-owns (see threads/thread_record.h), so an abandoned worker can still
// use it after the pool is gone. Safe to call from any thread.
//
// The queue owns every item from Add until Take hands it out; items it still
// holds at Clear or destruction are destroyed unexecuted. Items are never
// destroyed under lock_, so an item's destructor may use the queue.
class CReqQueue {
 public:
  CReqQueue() = default;
  virtual ~CReqQueue();
  CReqQueue(const CReqQueue&) = delete;
  CReqQueue& operator=(const CReqQueue&) = delete;

  // Appends `item` at the tail, then signals the work event once. False
  // (nothing queued) for a null item, else true.
  bool Add(std::unique_ptr<CRequest> item) EXCLUDES(lock_);
  // Moves the head item into `*item` (which becomes the caller's); true when
  // there was one, else `*item` is left empty and the result is false.
  bool Take(std::unique_ptr<CRequest>* item) EXCLUDES(lock_);
  // The number of items, read without the lock: only a hint (it decides
  // whether a worker passes the work signal on).
  int32_t GetCount() const { return count_.load(std::memory_order_acquire); }
  // Destroys every queued item without executing it.
  void Clear() EXCLUDES(lock_);

  // Signalled once per Add and by workers that leave items behind.
  AutoResetEvent& WorkEvent() { return work_event_; }

 private:
  Mutex lock_;
  // Guarded by lock_.
  std::deque<std::unique_ptr<CRequest>> items_ GUARDED_BY(lock_);
  // Written under lock_ with every change of items_; read without it.
  std::atomic<int32_t> count_{0};

  AutoResetEvent work_event_;
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_REQ_QUEUE_H_
