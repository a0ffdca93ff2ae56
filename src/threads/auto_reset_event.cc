#include "threads/auto_reset_event.h"

#include <algorithm>

namespace bek {
namespace internal {

// One thread's registration in WaitForEither. Lives on that thread's stack
// and is registered with both events for the span of one wait; an event's
// Set wakes it while holding the event's lock, and the waiter unregisters
// under both event locks, so Set never touches a waiter that has gone.
struct EitherWaiter {
  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock. Set by an event's Set; cleared by the waiting thread
  // before it looks at the events again.
  bool woken = false;

  void Wake() {
    std::lock_guard<std::mutex> guard(lock);
    woken = true;
    cv.notify_one();
  }
};

}  // namespace internal

void AutoResetEvent::Set() {
  std::lock_guard<std::mutex> guard(lock_);
  signalled_ = true;
  // One plain waiter is enough: the woken thread re-checks under lock_ and
  // consumes the signal unless another waiter was quicker, in which case the
  // signal has still released exactly one thread.
  cv_.notify_one();
  for (internal::EitherWaiter* waiter : either_waiters_) waiter->Wake();
}

void AutoResetEvent::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  signalled_ = false;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> lock(lock_);
  cv_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) {
    return false;
  }
  signalled_ = false;
  return true;
}

void AutoResetEvent::AddWaiterLocked(internal::EitherWaiter* waiter) {
  either_waiters_.push_back(waiter);
}

void AutoResetEvent::RemoveWaiterLocked(internal::EitherWaiter* waiter) {
  auto it = std::find(either_waiters_.begin(), either_waiters_.end(), waiter);
  if (it != either_waiters_.end()) either_waiters_.erase(it);
}

int WaitForEither(AutoResetEvent& first, AutoResetEvent& second,
                  std::optional<std::chrono::milliseconds> timeout) {
  if (&first == &second) {
    if (!timeout) {
      first.Wait();
      return 0;
    }
    return first.WaitFor(*timeout) ? 0 : -1;
  }

  using Clock = std::chrono::steady_clock;
  const bool has_deadline = timeout.has_value();
  const Clock::time_point deadline =
      has_deadline ? Clock::now() + *timeout : Clock::time_point::max();

  internal::EitherWaiter waiter;
  bool registered = false;
  std::unique_lock<std::mutex> first_lock(first.lock_, std::defer_lock);
  std::unique_lock<std::mutex> second_lock(second.lock_, std::defer_lock);
  for (;;) {
    std::lock(first_lock, second_lock);
    int result = -2;
    if (first.signalled_) {
      first.signalled_ = false;
      result = 0;
    } else if (second.signalled_) {
      second.signalled_ = false;
      result = 1;
    } else if (has_deadline && Clock::now() >= deadline) {
      result = -1;
    }
    if (result != -2) {
      if (registered) {
        first.RemoveWaiterLocked(&waiter);
        second.RemoveWaiterLocked(&waiter);
      }
      return result;
    }
    if (!registered) {
      first.AddWaiterLocked(&waiter);
      second.AddWaiterLocked(&waiter);
      registered = true;
    }
    first_lock.unlock();
    second_lock.unlock();

    // A Set between the unlock above and this wait has already marked the
    // registered waiter woken, so it is not lost.
    std::unique_lock<std::mutex> lock(waiter.lock);
    if (has_deadline) {
      waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; });
    } else {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    }
    waiter.woken = false;
  }
}

}  // namespace bek
