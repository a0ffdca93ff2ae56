#include "threads/timer_thread.h"

#include <chrono>
#include <utility>

#include "base/thread_name.h"
#include "threads/thread_record.h"

namespace bek {

// The timer's record. `self` and `runnable` are only used while the record
// is not abandoned; `self` is read under the record's lock, which Stop takes
// to abandon, so an abandoned thread never reads a destroyed CTimerThread.
struct CTimerThread::Record : ThreadRecord {
  Record(CTimerThread* s, ITimerThreadRunnable* r, const std::string& n)
      : self(s), runnable(r), name(n) {}
  CTimerThread* const self;
  ITimerThreadRunnable* const runnable;
  const std::string name;
};

CTimerThread::CTimerThread(ITimerThreadRunnable* runnable,
                           std::string thread_name)
    : runnable_(runnable), thread_name_(std::move(thread_name)) {}

CTimerThread::~CTimerThread() { Stop(); }

bool CTimerThread::Start() {
  return control_.Start(
      [this] {
        return std::make_shared<Record>(this, runnable_, thread_name_);
      },
      &CTimerThread::Run);
}

bool CTimerThread::Stop() { return control_.Stop(); }

void CTimerThread::RequestStop() { control_.RequestStop(); }

void CTimerThread::Run(Record& record) {
  SetCurrentThreadName(record.name);
  ITimerThreadRunnable* const runnable = record.runnable;
  if (!record.MayCallOwner()) return;
  int32_t status = -1;
  try {
    status = runnable->OnTimerStart();
  } catch (...) {
    status = -1;
  }
  if (status < 0) return;

  bool running = true;
  while (running) {
    uint32_t delay_ms = 0;
    if (!record.UnlessAbandoned(
            [&] { delay_ms = record.self->interval.load(); })) {
      return;
    }
    if (record.StopEvent().WaitFor(std::chrono::milliseconds(delay_ms))) {
      break;
    }
    if (!record.MayCallOwner()) return;
    try {
      if (runnable->OnTimer() < 0) running = false;
    } catch (...) {
      // Swallowed: the next tick follows one interval later.
    }
  }

  if (record.MayCallOwner()) {
    try {
      runnable->OnTimerEnd();
    } catch (...) {
    }
  }
}

}  // namespace bek
