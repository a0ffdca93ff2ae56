// A thread that calls its owner back each time an interval passes without a
// stop signal.
#ifndef BEKOBJ_THREADS_TIMER_THREAD_H_
#define BEKOBJ_THREADS_TIMER_THREAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "threads/thread_record.h"

namespace bek {

// Implemented by a timer's owner; called on the timer thread only, never
// two calls at once. Each returns a status, negative for failure.
class ITimerThreadRunnable {
 public:
  // Once, before the first wait. A failure ends the thread silently (no
  // tick, no OnTimerEnd).
  virtual int32_t OnTimerStart() = 0;
  // Each time an interval passes without a stop signal. A failure ends the
  // loop; an exception is swallowed and the next tick follows.
  virtual int32_t OnTimer() = 0;
  // Once, after the loop has ended; not for an abandoned thread.
  virtual int32_t OnTimerEnd() = 0;

 protected:
  ~ITimerThreadRunnable() = default;
};

// Owned by the runnable's owner, which stops it (or destroys it) before it
// takes any lock its ticks take. Start and Stop may be called from any
// thread; they are serialised by the thread's control (EngineThreadControl),
// which Stop holds while it waits for the thread.
//
// Timing: the interval is a delay after the previous tick has returned, not
// a period; the first tick comes one interval after Start; ticks never
// overlap. A Stop during a wait ends the loop at once; a Stop during a tick
// takes effect when the tick returns.
//
// Lifetime: the thread co-owns its record (stop event, stop source, a
// pointer back to this object that it uses only while not abandoned); see
// threads/thread_record.h. If Stop abandons the thread after
// ThreadStopBound(), the tick in progress runs to its end and the thread
// then ends without reading `interval`, without another tick and without
// OnTimerEnd, so this object may be destroyed at once.
class CTimerThread {
 public:
  // `runnable` is not owned and must outlive every thread this object runs
  // (an abandoned thread's tick in progress included).
  // Each thread it runs is named `thread_name` (none when empty).
  explicit CTimerThread(ITimerThreadRunnable* runnable,
                        std::string thread_name = {});
  // Stop().
  virtual ~CTimerThread();
  CTimerThread(const CTimerThread&) = delete;
  CTimerThread& operator=(const CTimerThread&) = delete;

  // Milliseconds; the owner writes it (before Start, or while the timer runs:
  // the thread reads it afresh at the start of every wait).
  std::atomic<uint32_t> interval{1000};

  // True when a thread runs, or one is still recorded (also one that ended
  // by itself, until Stop); false when none could be created.
  bool Start();
  // Signals the stop event and the thread's stop token, then waits up to
  // ThreadStopBound() for the thread to end. True when it ended (or none was
  // recorded), false when it was abandoned (detached; NoteThreadAbandoned()
  // was called). Afterwards no thread is recorded and Start may run a new
  // one.
  bool Stop();
  // Signals the stop event and the thread's stop token without waiting, so
  // that an owner stopping several threads lets them all wind down at once
  // before it waits for each (Stop). Does nothing when no thread runs.
  void RequestStop();

 private:
  struct Record;
  // The thread procedure.
  static void Run(Record& record);

  // Constant after construction.
  ITimerThreadRunnable* const runnable_;
  const std::string thread_name_;

  // The thread and its record.
  EngineThreadControl<Record> control_;
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_TIMER_THREAD_H_
