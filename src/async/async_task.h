// A request as the token poll manager and its tokens see it.
#ifndef BEKOBJ_ASYNC_ASYNC_TASK_H_
#define BEKOBJ_ASYNC_ASYNC_TASK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_context.h"

namespace bek {

class CHttpClient;

// Implemented by the request manager's task (CBEKTask), which documents the
// threading: the command number, the cookie and the parameters are used only
// by the thread that holds the task's token (the manager hands a token over
// under its lock); the flags from any thread, each access alone under the
// task's flag lock, and a flag never goes back.
class IAsyncTask {
 public:
  virtual int32_t GetCmd() const = 0;
  virtual void SetCmd(int32_t cmd) = 0;
  virtual uint32_t GetCookie() const = 0;
  virtual const std::vector<std::string>& GetParams() const = 0;
  virtual void SetParams(const std::vector<std::string>& params) = 0;

  virtual bool IsCancelled() const = 0;
  virtual bool IsReleased() const = 0;
  virtual void SetReleased() = 0;
  virtual bool IsFinished() const = 0;
  virtual void SetFinished() = 0;

  // A hold that keeps the task alive, or null when no std::shared_ptr owns
  // the task (its owner then keeps it alive while it is followed).
  virtual std::shared_ptr<IAsyncTask> Share() = 0;

  // Whether the task has a command executor (RunCommand does something).
  virtual bool CanRunCommand() const = 0;
  // Runs the task's current command with `client` (may be null: not
  // connected) through its executor; the block, if any, is the caller's.
  virtual CommandResult RunCommand(CHttpClient* client) = 0;

 protected:
  ~IAsyncTask() = default;
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_ASYNC_TASK_H_
