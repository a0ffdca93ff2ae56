// An auto-reset event, and a wait on either of two of them.
#ifndef BEKOBJ_THREADS_AUTO_RESET_EVENT_H_
#define BEKOBJ_THREADS_AUTO_RESET_EVENT_H_

#include <chrono>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace bek {

namespace internal {
struct EventWaiter;
}  // namespace internal

// A binary signal that releases one waiter per Set and then resets itself.
//
// A Set while threads wait hands the signal straight to the longest-waiting
// of them, which is then released whatever happens next (so two Sets with
// two waiters always release both). A Set with nobody waiting leaves the
// event signalled until the next wait consumes it; several such Sets count
// as one. A wait on two events (WaitForEither) takes a signal from one of
// them only.
//
// Safe to call from any thread. The event must outlive every wait on it (the
// owner destroys it only once no thread can still wait on it or set it).
class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  ~AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Releases the longest-waiting thread, or leaves the event signalled.
  void Set() EXCLUDES(lock_);
  // Drops a pending signal (a thread already released stays released).
  void Reset() EXCLUDES(lock_);
  // Blocks until signalled and consumes the signal.
  void Wait();
  // True (signal consumed) when signalled within `timeout`, false on time-out.
  // A timeout of 0 only polls.
  bool WaitFor(std::chrono::milliseconds timeout);

  // For tests: blocks until at least `count` threads wait on this event
  // (WaitForEither included); false on time-out.
  bool WaitForWaitersForTesting(int count, std::chrono::milliseconds timeout)
      EXCLUDES(lock_);

 private:
  friend int WaitAnyOf(AutoResetEvent* const* events, int count,
                       std::optional<std::chrono::milliseconds> timeout);

  // Lock order: an event's lock_ before a waiter's lock (Set grants under
  // lock_; a waiter never takes an event lock while holding its own). Two
  // event locks are only ever taken together, with std::lock.
  Mutex lock_;
  // Never true while a waiter that can still take a signal is queued: Set
  // hands the signal over instead.
  bool signalled_ GUARDED_BY(lock_) = false;
  // Threads waiting on this event, longest-waiting first. A waiter is taken
  // off by the Set that grants it the signal, or by itself when it stops
  // waiting.
  std::deque<internal::EventWaiter*> waiters_ GUARDED_BY(lock_);
  // Signalled when a waiter is queued.
  CondVar waiters_changed_;
};

// Waits until `first` or `second` is signalled and consumes that one signal
// only. Returns 0 for `first` (which wins when both are signalled), 1 for
// `second`, -1 when `timeout` passed first. No timeout waits forever. Naming
// the same event twice waits on it alone (0 or -1).
int WaitForEither(
    AutoResetEvent& first, AutoResetEvent& second,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace bek

#endif  // BEKOBJ_THREADS_AUTO_RESET_EVENT_H_
