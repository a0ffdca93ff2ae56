// The work item that carries a queued task to a worker.
#ifndef BEKOBJ_REQUEST_BEK_REQUEST_H_
#define BEKOBJ_REQUEST_BEK_REQUEST_H_

#include <memory>

#include "threads/request.h"

namespace bek {

class CBEKTask;

// Made by the request manager's ExecReq and owned by the worker queue from
// then on. Holds the task (one of its two holders, beside the task list)
// until it is destroyed, executed or not.
//
// Counts itself in the engine's queue depth from construction until a worker
// begins to execute it, or until it is destroyed unexecuted (refused by the
// pool, or discarded when the pool stops).
class CBEKRequest : public CRequest {
 public:
  explicit CBEKRequest(std::shared_ptr<CBEKTask> task);
  ~CBEKRequest() override;

  // The task's Run (the request manager's Process) on the calling worker; 0
  // without a task.
  int Execute() override;

 private:
  std::shared_ptr<CBEKTask> task_;
  // Whether this item is still counted in the queue depth. Touched by the
  // thread that owns the item at the moment (the queue hands it over).
  bool waiting_ = true;
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_REQUEST_H_
