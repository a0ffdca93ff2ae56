/*
 * Keeps the queue depth balanced: waiting_ lets either Execute or the destructor, not both, undo
 * the constructor's increment.
 */
#include "request/bek_request.h"

#include <utility>

#include "request/bek_task.h"
#include "stats/statistics.h"

namespace bek {

CBEKRequest::CBEKRequest(std::shared_ptr<CBEKTask> task)
    : task_(std::move(task)) {
  stats::TheStatistics().queue_depth.Add(1);
}

CBEKRequest::~CBEKRequest() {
  if (waiting_) stats::TheStatistics().queue_depth.Add(-1);
}

int CBEKRequest::Execute() {
  // A repeated Execute would run the task again but subtract nothing more.
  if (waiting_) {
    waiting_ = false;
    stats::TheStatistics().queue_depth.Add(-1);
  }
  return task_ ? task_->Run() : 0;
}

}  // namespace bek
