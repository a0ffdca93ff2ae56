// An auto-reset event, and a wait on either of two of them.
#ifndef BEKOBJ_THREADS_AUTO_RESET_EVENT_H_
#define BEKOBJ_THREADS_AUTO_RESET_EVENT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace bek {

namespace internal {
struct EitherWaiter;
}  // namespace internal

// A binary signal that releases one waiter per Set and then resets itself.
//
// Set with nobody waiting leaves the event signalled until the next wait
// consumes it; several Sets while nobody waits count as one. Each wait that
// returns "signalled" has consumed exactly one signal, whether it was a
// Wait/WaitFor on this event or a WaitForEither that names it.
//
// Safe to call from any thread. The event must outlive every wait on it (the
// owner destroys it only once no thread can still wait on it or set it).
class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  ~AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Signals the event: one waiter (if any) returns, else it stays pending.
  void Set();
  // Drops a pending signal.
  void Reset();
  // Blocks until signalled and consumes the signal.
  void Wait();
  // True (signal consumed) when signalled within `timeout`, false on time-out.
  // A timeout of 0 only polls.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  friend int WaitForEither(AutoResetEvent& first, AutoResetEvent& second,
                           std::optional<std::chrono::milliseconds> timeout);

  // REQUIRES: lock_ held.
  void AddWaiterLocked(internal::EitherWaiter* waiter);
  void RemoveWaiterLocked(internal::EitherWaiter* waiter);

  // Lock order: an event's lock_ before an EitherWaiter's lock (Set wakes
  // registered waiters while holding lock_; a waiter never takes lock_ while
  // holding its own lock). Two event locks are only ever taken together with
  // std::lock, by WaitForEither.
  std::mutex lock_;
  // Guarded by lock_.
  bool signalled_ = false;
  // Threads in WaitForEither on this event; each is woken by every Set and
  // then competes for the signal under lock_. Guarded by lock_.
  std::vector<internal::EitherWaiter*> either_waiters_;
  // Wakes Wait/WaitFor callers; they re-check signalled_ under lock_.
  std::condition_variable cv_;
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
