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

// The start and stop control of one engine thread at a time, shared by the
// worker (CReqThread) and the timer (CTimerThread). Start, Stop and
// RequestStop may be called from any thread; they are serialised by
// control_lock_, which Stop holds while it waits for the thread. `Record`
// derives from ThreadRecord; it may be incomplete where this class is only
// declared, but must be complete where its members are used.
template <typename Record>
class EngineThreadControl {
 public:
  EngineThreadControl() = default;
  // Stop().
  ~EngineThreadControl() { Stop(); }
  EngineThreadControl(const EngineThreadControl&) = delete;
  EngineThreadControl& operator=(const EngineThreadControl&) = delete;

  // True when a thread runs, or one is still recorded (also one that ended
  // by itself, until Stop). Otherwise makes a fresh record with
  // `make_record()` (complete, with an unsignalled stop event, before the
  // thread begins) and starts a thread running `run(record)`; false when
  // none could be created.
  template <typename MakeRecord, typename Run>
  bool Start(MakeRecord make_record, Run run) EXCLUDES(control_lock_) {
    MutexLock guard(control_lock_);
    if (thread_.joinable()) return true;
    std::shared_ptr<Record> record = make_record();
    if (!LaunchEngineThread(&thread_, record, run)) return false;
    record_ = std::move(record);
    return true;
  }
  // StopEngineThread on the recorded thread. True when it ended (or none was
  // recorded), false when it was abandoned. Afterwards no thread is
  // recorded.
  bool Stop() EXCLUDES(control_lock_) {
    MutexLock guard(control_lock_);
    if (!thread_.joinable()) return true;
    const bool ended = StopEngineThread(&thread_, record_.get());
    record_.reset();
    return ended;
  }
  // Signals the recorded thread's stop event and stop token without
  // waiting. Does nothing when no thread is recorded.
  void RequestStop() EXCLUDES(control_lock_) {
    MutexLock guard(control_lock_);
    if (record_) record_->SignalStop();
  }

 private:
  Mutex control_lock_;
  // Guarded by control_lock_. Both set by Start, cleared by Stop.
  std::thread thread_ GUARDED_BY(control_lock_);
  std::shared_ptr<Record> record_ GUARDED_BY(control_lock_);
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_THREAD_RECORD_H_
