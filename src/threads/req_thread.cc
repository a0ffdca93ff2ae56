#include "threads/req_thread.h"

#include <utility>

#include "base/thread_name.h"
#include "bekobj/bekobj.h"

namespace bek {

// The worker's record. The runnable pointer is only used while the record
// is not abandoned.
struct CReqThread::Record : ThreadRecord {
  Record(IReqThreadRunnable* r, const std::string& n) : runnable(r), name(n) {}
  IReqThreadRunnable* const runnable;
  const std::string name;
};

CReqThread::CReqThread(IReqThreadRunnable* runnable, std::string thread_name)
    : runnable_(runnable), thread_name_(std::move(thread_name)) {}

CReqThread::~CReqThread() { Stop(); }

bool CReqThread::Start() {
  return control_.Start(
      [this] { return std::make_shared<Record>(runnable_, thread_name_); },
      &CReqThread::Run);
}

bool CReqThread::Stop() { return control_.Stop(); }

void CReqThread::RequestStop() { control_.RequestStop(); }

void CReqThread::Run(Record& record) {
  SetCurrentThreadName(record.name);
  IReqThreadRunnable* const runnable = record.runnable;
  std::shared_ptr<CReqQueue> queue;
  int32_t status = E_FAIL;
  if (!record.MayCallOwner()) return;
  try {
    status = runnable->GetReqQueue(&queue);
  } catch (...) {
    status = E_FAIL;
  }
  if (status < 0 || !queue) return;
  if (!record.MayCallOwner()) return;
  try {
    status = runnable->OnThreadStart();
  } catch (...) {
    status = E_FAIL;
  }
  if (status < 0) return;

  bool running = true;
  while (running) {
    if (WaitForEither(record.StopEvent(), queue->WorkEvent()) != 1) break;
    std::unique_ptr<CRequest> item;
    if (!queue->Take(&item)) continue;  // Another worker was quicker.
    // Items left behind get the signal at once, not only after this item:
    // Adds that came while no worker waited yet count as one signal, and an
    // idle worker must not sit beside a queued item while this one runs.
    if (queue->GetCount() > 0) queue->WorkEvent().Set();
    if (record.MayCallOwner()) {
      try {
        if (runnable->OnRequest(item.get()) < 0) running = false;
      } catch (...) {
        // Swallowed: an item's failure never ends its worker.
      }
    } else {
      // Abandoned between the wait and the take: the item is destroyed
      // unexecuted, as the pool's Stop does with every queued item.
      running = false;
    }
    item.reset();
    // Passed on only after the item is done, so that a signal given while
    // every worker was busy reaches the remaining items one by one.
    if (queue->GetCount() > 0) queue->WorkEvent().Set();
  }

  if (record.MayCallOwner()) {
    try {
      runnable->OnThreadEnd();
    } catch (...) {
    }
  }
}

}  // namespace bek
