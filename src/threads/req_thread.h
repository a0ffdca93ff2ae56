// One worker thread of the pool, and the interface through which it reaches
// its pool.
#ifndef BEKOBJ_THREADS_REQ_THREAD_H_
#define BEKOBJ_THREADS_REQ_THREAD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "threads/req_queue.h"
#include "threads/request.h"
#include "threads/thread_record.h"

namespace bek {

// Implemented by CThreadPool; called by its worker threads only. Every
// operation returns a status, negative for failure. The implementation must
// stay alive while a worker it serves runs and has not been abandoned (the
// pool stops its workers before it goes).
class IReqThreadRunnable {
 public:
  // Stores the queue to serve in `*queue` (shared: the worker holds it for
  // its whole run) and returns 0; E_FAIL for a null `queue`.
  virtual int32_t GetReqQueue(std::shared_ptr<CReqQueue>* queue) = 0;
  // Once per thread, before its first wait; a failure ends the thread
  // without OnThreadEnd.
  virtual int32_t OnThreadStart() = 0;
  // Once per taken item; `item` stays the worker's (it destroys it
  // afterwards). A failure ends the thread after this item.
  virtual int32_t OnRequest(CRequest* item) = 0;
  // Once, after the loop has ended (not for an abandoned thread).
  virtual int32_t OnThreadEnd() = 0;

 protected:
  ~IReqThreadRunnable() = default;
};

// Owned by CThreadPool. Start and Stop may be called from any thread; they
// are serialised by the thread's control (EngineThreadControl).
//
// The worker waits for its stop event or the queue's work event (the stop
// event wins when both are signalled), takes one item, hands it to
// OnRequest, destroys it, and passes the work signal on when items remain,
// so that queued items never wait for a further Add. It notices a stop only
// between items. An exception escaping OnRequest is swallowed.
//
// Lifetime: the thread co-owns its record (stop event, stop source) and its
// queue; see threads/thread_record.h. A worker abandoned after the stop
// bound finishes the item it executes, destroys it, and ends without taking
// another item and without calling the runnable again.
class CReqThread {
 public:
  // `runnable` is not owned and must outlive every thread this object runs.
  // Each thread it runs is named `thread_name` (none when empty).
  explicit CReqThread(IReqThreadRunnable* runnable,
                      std::string thread_name = {});
  // Stop().
  virtual ~CReqThread();
  CReqThread(const CReqThread&) = delete;
  CReqThread& operator=(const CReqThread&) = delete;

  // True when a thread runs (or was already recorded); false when none could
  // be created.
  bool Start();
  // Signals the stop event and the thread's stop token, then waits up to
  // ThreadStopBound() for the thread to end. True when it ended (or none was
  // recorded), false when it was abandoned (detached; NoteThreadAbandoned()
  // was called). Afterwards no thread is recorded.
  bool Stop();
  // Signals the stop event and the thread's stop token without waiting; see
  // CTimerThread::RequestStop.
  void RequestStop();

 private:
  struct Record;
  // The thread procedure.
  static void Run(Record& record);

  // Constant after construction.
  IReqThreadRunnable* const runnable_;
  const std::string thread_name_;

  // The thread and its record.
  EngineThreadControl<Record> control_;
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_REQ_THREAD_H_
