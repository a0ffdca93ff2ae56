// A token: one asynchronous query followed from submission to delivery.
#ifndef BEKOBJ_ASYNC_TOKEN_H_
#define BEKOBJ_ASYNC_TOKEN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "async/token_result.h"
#include "base/block.h"

namespace bek {

class IAsyncTask;
class CTokenPeakMgr;

// Made, queued and destroyed by the token poll manager (CTokenPeakMgr). The
// token has no lock of its own: the manager hands it to one thread at a time
// (a worker submitting or checking it, the timer thread polling it, the
// cancel thread cancelling it on the server), and only that thread uses it;
// the hand-over goes through the manager's lock.
//
// A task that some std::shared_ptr owns (a listed task) is held by the token
// for its whole life, so a request withdrawn while its exchange is in flight
// stays alive until that exchange ends. A task that nothing shares (a test's
// own) is only referred to; its owner keeps it alive while the token lives.
//
// A token of a manager counts as one query the engine follows
// (stats::Registry::async_queries) from construction to destruction; that
// covers its time in the queue, in flight and waiting to be cancelled on the
// server.
//
// The token rewrites its task as the query progresses: kCmdAsyncQuery
// (submitted) becomes kCmdAsyncCheck (asynccheck with the query id as P3) on
// a pending answer, and kCmdAsyncCancel (asynccancel) when it is cancelled on
// the server.
class CToken {
 public:
  // `owner` is not owned and must outlive the token; its HTTP client is used
  // for every request the token makes.
  explicit CToken(CTokenPeakMgr* owner);
  virtual ~CToken();
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  // Follows `task` (held when shared, see above). With exactly 4 parameters
  // the key becomes the first 4 bytes of P3, the field identifier.
  void Bind(IAsyncTask* task);

  // Parses a response to the task's current command into the result and
  // returns the token status (kTokenFailed when there is no parser or the
  // response is broken). Ready data (kTokenReady) marks the task finished; a
  // pending answer (kTokenPending) turns the task into a check
  // (ConvertToCheck).
  int32_t ParseResponse(const unsigned char* body, int32_t length);

  // A kCmdAsyncQuery task with 4 parameters becomes kCmdAsyncCheck with
  // P3 := query id.
  // The key keeps the field identifier.
  void ConvertToCheck();

  // One request with the task's current command (kCmdAsyncQuery submits
  // again, kCmdAsyncCheck checks)
  // and its parsed status; kTokenFailed without a task, a command executor
  // or a successful call. The call's result code is kept (GetCallResult).
  int32_t Poll();

  // As Poll, but only for a task at kCmdAsyncCheck; otherwise kTokenFailed and
  // no request.
  int32_t CheckNow();

  // For a task at kCmdAsyncCheck: sets its command to kCmdAsyncCancel, sends
  // asynccancel and returns the parsed status (kTokenCancelled when the server
  // confirmed). Otherwise kTokenFailed and no request.
  int32_t CancelOnServer();

  // A copy of the result's data; an empty block when the result has none or
  // the copy cannot be allocated.
  Block CopyData() const;

  // The task's current command and request cookie (0 without a task).
  int32_t GetCmd() const;
  uint32_t GetCookie() const;
  std::string GetQueryId() const { return result_.query_id(); }

  // The result code of the last call the token made (Ok before any);
  // ParseResponse of a body got elsewhere leaves it alone, SetCallResult
  // sets it for such a call.
  int32_t GetCallResult() const { return call_result_; }
  void SetCallResult(int32_t code) { call_result_ = code; }

  IAsyncTask* GetTask() const { return task_; }
  const CTokenResult& GetResult() const { return result_; }

 private:
  // Runs the task's current command through its command executor with a
  // client leased from the owner for this one exchange, and parses the
  // answer.
  int32_t Execute();

  IAsyncTask* task_ = nullptr;
  // The task's own hold, when the task is shared; see the class comment.
  std::shared_ptr<IAsyncTask> task_hold_;
  int32_t call_result_ = 0;
  CTokenResult result_;
  CTokenPeakMgr* const owner_;
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_TOKEN_H_
