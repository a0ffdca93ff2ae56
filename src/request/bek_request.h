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
class CBEKRequest : public CRequest {
 public:
  explicit CBEKRequest(std::shared_ptr<CBEKTask> task);
  ~CBEKRequest() override;

  // The task's Run (the request manager's Process) on the calling worker; 0
  // without a task.
  int Execute() override;

 private:
  std::shared_ptr<CBEKTask> task_;
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_REQUEST_H_
