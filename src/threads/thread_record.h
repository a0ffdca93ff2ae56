// The state an engine thread shares with the object that started it, and the
// start and stop protocol built on it.
//
// Stopping never kills a thread. Stop signals the record's stop event and its
// stop source, then waits up to ThreadStopBound() for the thread to end. A
// thread that has not ended by then is detached and left to finish on its
// own (it is "abandoned"). Everything such a thread can still touch of ours
// lives in its record (or in objects the record's owner hands it by
// std::shared_ptr), which the thread co-owns; so destroying the starting
// object never frees anything under the thread. Once abandoned, a thread
// makes no further call to its owner: every call it makes goes through
// UnlessAbandoned, which the abandoning side serialises with. A call that
// was already running when the thread was abandoned runs to its end;
// NoteThreadAbandoned() tells engine teardown to keep the managers alive for
// it.
#ifndef BEKOBJ_THREADS_THREAD_RECORD_H_
#define BEKOBJ_THREADS_THREAD_RECORD_H_

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "threads/auto_reset_event.h"
#include "threads/stop_token.h"

namespace bek {

// Shared by one engine thread and the object that started it (through
// std::shared_ptr). Safe to call from both.
class ThreadRecord {
 public:
  ThreadRecord() = default;
  virtual ~ThreadRecord() = default;
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  // Signalled once by the stopping side; only the thread waits on it.
  AutoResetEvent& StopEvent() { return stop_event_; }
  std::stop_token Token() const { return stop_source_.get_token(); }

  // Thread side. Runs `f` under the record's lock unless the thread has been
  // abandoned; false when it has. `f` must be short (it holds up Stop):
  // copy or read something, never call out.
  template <typename F>
  bool UnlessAbandoned(F&& f) {
    MutexLock guard(lock_);
    if (abandoned_) return false;
    std::forward<F>(f)();
    return true;
  }
  bool MayCallOwner() {
    return UnlessAbandoned([] {});
  }
  // The last step of the thread procedure.
  void MarkDone();

  // Stopping side.
  void SignalStop();
  // True when the thread marked itself done within `bound`.
  bool WaitDone(std::chrono::milliseconds bound) EXCLUDES(lock_);
  // True when the thread is done already; else marks it abandoned (from now
  // on UnlessAbandoned fails on the thread) and returns false.
  bool AbandonUnlessDone() EXCLUDES(lock_);

 private:
  AutoResetEvent stop_event_;
  std::stop_source stop_source_;

  Mutex lock_;
  CondVar done_cv_;
  // Each goes from false to true once.
  bool done_ GUARDED_BY(lock_) = false;
  bool abandoned_ GUARDED_BY(lock_) = false;
};

// Starts `*thread` running `run(*record)` with the record's token published
// (ScopedStopToken) and the thread counted (EngineThreadMark) for the whole
// run; the thread holds `record` until it ends. False when no thread could be
// created (then `*thread` is left empty).
template <typename Record, typename Run>
bool LaunchEngineThread(std::thread* thread, std::shared_ptr<Record> record,
                        Run run) {
  try {
    *thread = std::thread([held = std::move(record), run]() mutable {
      EngineThreadMark mark;
      // Released before `mark` ends, so that a counted thread is one that
      // still holds its record.
      std::shared_ptr<Record> own = std::move(held);
      {
        ScopedStopToken publish(own->Token());
        run(*own);
      }
      own->MarkDone();
    });
  } catch (...) {
    return false;
  }
  return true;
}

// The stop protocol for a thread started by LaunchEngineThread. Joins or
// abandons `*thread`; afterwards `*thread` is empty. True when the thread
// ended (or none ran), false when it was abandoned. Called from the thread
// itself (a callback stopping its own thread) it cannot wait: the thread is
// signalled and abandoned at once.
bool StopEngineThread(std::thread* thread, ThreadRecord* record);

}  // namespace bek

#endif  // BEKOBJ_THREADS_THREAD_RECORD_H_
