#include "threads/auto_reset_event.h"

#include <algorithm>

namespace bek {

int WaitAnyOf(AutoResetEvent* const* events, int count,
              std::optional<std::chrono::milliseconds> timeout);

namespace internal {

// One blocked thread. Lives on that thread's stack and is queued on each
// event it waits for. A Set grants it the signal under the event's lock; the
// waiter takes itself off every event under that event's lock before it
// returns, so no Set can touch it once it has gone.
struct EventWaiter {
  static constexpr int kWaiting = -2;
  static constexpr int kGaveUp = -1;

  explicit EventWaiter(AutoResetEvent* const* e, int n) : events(e), count(n) {}

  // REQUIRES: the granting event's lock held. True when this waiter took the
  // signal; false when it was granted by its other event already or gave up.
  bool TryGrant(const AutoResetEvent* from) {
    MutexLock guard(lock);
    if (granted != kWaiting) return false;
    for (int i = 0; i < count; ++i) {
      if (events[i] == from) granted = i;
    }
    cv.NotifyOne();
    return true;
  }
  bool StillWaiting() {
    MutexLock guard(lock);
    return granted == kWaiting;
  }
  // Blocks until an event grants the signal or `timeout` passes; the index
  // of the granting event, or kGaveUp.
  int AwaitGrant(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point();
    MutexLock guard(lock);
    while (granted == kWaiting) {
      if (!timeout) {
        cv.Wait(lock);
      } else if (!cv.WaitUntil(lock, deadline)) {
        break;
      }
    }
    // A grant that came with the time-out still counts: its signal was
    // taken for this waiter and must not be lost.
    if (granted == kWaiting) granted = kGaveUp;
    return granted;
  }

  AutoResetEvent* const* const events;
  const int count;
  Mutex lock;
  CondVar cv;
  // kWaiting until an event grants (its index) or the wait times out
  // (kGaveUp); it changes once.
  int granted GUARDED_BY(lock) = kWaiting;
};

}  // namespace internal

namespace {

// Locks one or two distinct event mutexes without risk of deadlock. Which
// locks it holds is known only at run time, so the analysis cannot follow it
// (nor WaitAnyOf, its one user).
class EventLocks {
 public:
  EventLocks(Mutex* a, Mutex* b) : a_(a), b_(b) { Lock(); }
  ~EventLocks() { Unlock(); }
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    if (b_) {
      LockBoth(*a_, *b_);
    } else {
      a_->lock();
    }
    held_ = true;
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) return;
    a_->unlock();
    if (b_) b_->unlock();
    held_ = false;
  }

 private:
  Mutex* const a_;
  Mutex* const b_;
  bool held_ = false;
};

}  // namespace

void AutoResetEvent::Set() {
  MutexLock guard(lock_);
  while (!waiters_.empty()) {
    internal::EventWaiter* waiter = waiters_.front();
    waiters_.pop_front();
    if (waiter->TryGrant(this)) return;
  }
  signalled_ = true;
}

void AutoResetEvent::Reset() {
  MutexLock guard(lock_);
  signalled_ = false;
}

void AutoResetEvent::Wait() {
  AutoResetEvent* self = this;
  WaitAnyOf(&self, 1, std::nullopt);
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  AutoResetEvent* self = this;
  return WaitAnyOf(&self, 1, timeout) == 0;
}

bool AutoResetEvent::WaitForWaitersForTesting(
    int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(lock_);
  auto enough = [&]() REQUIRES(lock_) {
    return std::count_if(waiters_.begin(), waiters_.end(),
                         [](internal::EventWaiter* w) {
                           return w->StillWaiting();
                         }) >= count;
  };
  while (!enough() && waiters_changed_.WaitUntil(lock_, deadline)) {
  }
  return enough();
}

// The one wait of this file: on `count` (1 or 2) distinct events, the
// earlier-listed event winning when several are signalled at the start.
// Not analysed: the event locks it holds (EventLocks) depend on `count`.
int WaitAnyOf(AutoResetEvent* const* events, int count,
              std::optional<std::chrono::milliseconds> timeout)
    NO_THREAD_SAFETY_ANALYSIS {
  EventLocks locks(&events[0]->lock_, count > 1 ? &events[1]->lock_ : nullptr);
  for (int i = 0; i < count; ++i) {
    if (events[i]->signalled_) {
      events[i]->signalled_ = false;
      return i;
    }
  }
  if (timeout && *timeout <= std::chrono::milliseconds::zero()) return -1;

  internal::EventWaiter waiter(events, count);
  for (int i = 0; i < count; ++i) {
    events[i]->waiters_.push_back(&waiter);
    events[i]->waiters_changed_.NotifyAll();
  }
  locks.Unlock();

  const int result = waiter.AwaitGrant(timeout);

  // Off every queue it is still on; also waits out a Set that is granting
  // it right now on the other event (it holds that event's lock).
  locks.Lock();
  for (int i = 0; i < count; ++i) {
    auto& queue = events[i]->waiters_;
    queue.erase(std::remove(queue.begin(), queue.end(), &waiter), queue.end());
  }
  return result;
}

int WaitForEither(AutoResetEvent& first, AutoResetEvent& second,
                  std::optional<std::chrono::milliseconds> timeout) {
  AutoResetEvent* events[2] = {&first, &second};
  return WaitAnyOf(events, &first == &second ? 1 : 2, timeout);
}

}  // namespace bek
