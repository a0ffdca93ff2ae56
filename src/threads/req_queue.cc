/*
 * Passes items from adding threads to workers through a locked deque, an atomic count and a
 * wake-up event. Add stores the item before it signals, so a woken worker can find it. Take never
 * blocks; callers wait on the event first and must accept coming back empty.
 */
#include "threads/req_queue.h"

#include <utility>

namespace bek {

CReqQueue::~CReqQueue() { Clear(); }

bool CReqQueue::Add(std::unique_ptr<CRequest> item) {
  if (!item) return false;
  {
    MutexLock guard(lock_);
    items_.push_back(std::move(item));
    count_.store(static_cast<int32_t>(items_.size()),
                 std::memory_order_release);
  }
  work_event_.Set();
  return true;
}

bool CReqQueue::Take(std::unique_ptr<CRequest>* item) {
  std::unique_ptr<CRequest> head;
  {
    MutexLock guard(lock_);
    if (!items_.empty()) {
      head = std::move(items_.front());
      items_.pop_front();
      count_.store(static_cast<int32_t>(items_.size()),
                   std::memory_order_release);
    }
  }
  const bool taken = head != nullptr;
  // Whatever `*item` held before is destroyed here, outside the lock.
  item->swap(head);
  return taken;
}

void CReqQueue::Clear() {
  std::deque<std::unique_ptr<CRequest>> doomed;
  {
    MutexLock guard(lock_);
    // The swap empties the queue in one step, so an item that a doomed item's destructor adds
    // lands in items_ and survives this Clear.
    doomed.swap(items_);
    count_.store(0, std::memory_order_release);
  }
  // Destroyed in queue order, outside the lock.
  while (!doomed.empty()) doomed.pop_front();
}

}  // namespace bek
