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
    std::lock_guard<std::mutex> guard(lock);
    if (granted != kWaiting) return false;
    for (int i = 0; i < count; ++i) {
      if (events[i] == from) granted = i;
    }
    cv.notify_one();
    return true;
  }
  bool StillWaiting() {
    std::lock_guard<std::mutex> guard(lock);
    return granted == kWaiting;
  }

  AutoResetEvent* const* const events;
  const int count;
  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock. kWaiting until an event grants (its index) or the wait
  // times out (kGaveUp); it changes once.
  int granted = kWaiting;
};

}  // namespace internal

namespace {

// Locks one or two distinct event mutexes without risk of deadlock.
class EventLocks {
 public:
  EventLocks(std::mutex* a, std::mutex* b) : a_(a), b_(b) { Lock(); }
  ~EventLocks() { Unlock(); }
  void Lock() {
    if (b_) {
      std::lock(*a_, *b_);
    } else {
      a_->lock();
    }
    held_ = true;
  }
  void Unlock() {
    if (!held_) return;
    a_->unlock();
    if (b_) b_->unlock();
    held_ = false;
  }

 private:
  std::mutex* const a_;
  std::mutex* const b_;
  bool held_ = false;
};

}  // namespace

void AutoResetEvent::Set() {
  std::lock_guard<std::mutex> guard(lock_);
  while (!waiters_.empty()) {
    internal::EventWaiter* waiter = waiters_.front();
    waiters_.pop_front();
    if (waiter->TryGrant(this)) return;
  }
  signalled_ = true;
}

void AutoResetEvent::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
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
  std::unique_lock<std::mutex> lock(lock_);
  return waiters_changed_.wait_for(lock, timeout, [&] {
    return std::count_if(waiters_.begin(), waiters_.end(),
                         [](internal::EventWaiter* w) {
                           return w->StillWaiting();
                         }) >= count;
  });
}

// The one wait of this file: on `count` (1 or 2) distinct events, the
// earlier-listed event winning when several are signalled at the start.
int WaitAnyOf(AutoResetEvent* const* events, int count,
              std::optional<std::chrono::milliseconds> timeout) {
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
    events[i]->waiters_changed_.notify_all();
  }
  locks.Unlock();

  int result = internal::EventWaiter::kWaiting;
  {
    std::unique_lock<std::mutex> lock(waiter.lock);
    auto granted = [&] {
      return waiter.granted != internal::EventWaiter::kWaiting;
    };
    if (timeout) {
      waiter.cv.wait_for(lock, *timeout, granted);
    } else {
      waiter.cv.wait(lock, granted);
    }
    // A grant that came with the time-out still counts: its signal was
    // taken for this waiter and must not be lost.
    if (!granted()) waiter.granted = internal::EventWaiter::kGaveUp;
    result = waiter.granted;
  }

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
