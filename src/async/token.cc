#include "async/token.h"

#include <bekobj/bekobj.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "async/async_task.h"
#include "async/token_parser.h"
#include "async/token_peak_mgr.h"
#include "http/http_client.h"
#include "stats/statistics.h"

namespace bek {
namespace {

constexpr size_t kAsyncParamCount = 4;

}  // namespace

CToken::CToken(CTokenPeakMgr* owner) : owner_(owner) {
  if (owner_ != nullptr) stats::TheStatistics().async_queries.Add(1);
}

CToken::~CToken() {
  if (owner_ != nullptr) stats::TheStatistics().async_queries.Add(-1);
}

void CToken::Bind(IAsyncTask* task) {
  task_ = task;
  task_hold_ = task != nullptr ? task->Share() : nullptr;
  if (task_ != nullptr && task_->GetParams().size() == kAsyncParamCount) {
    result_.SetKey(task_->GetParams()[3]);
  }
}

int32_t CToken::ParseResponse(const unsigned char* body, int32_t length) {
  if (task_ == nullptr) return kTokenFailed;
  std::unique_ptr<CTokenParser> parser = CreateParser(task_->GetCmd());
  if (!parser) return kTokenFailed;
  // Data from an earlier answer goes first, so a response without data cannot leave the old bytes
  // for CopyData.
  result_.ClearData();
  if (!parser->Parse(body, length, result_)) return kTokenFailed;
  const int32_t status = result_.status();
  // kTokenReadyMaybe does not finish the task here; the manager does that itself before it
  // delivers.
  if (status == kTokenReady) task_->SetFinished();
  if (status == kTokenPending) ConvertToCheck();
  return status;
}

void CToken::ConvertToCheck() {
  // A check that is still pending also arrives here and returns at once, so P3 keeps the query id
  // stored after the submission.
  if (task_ == nullptr || task_->GetCmd() != kCmdAsyncQuery) return;
  std::vector<std::string> params = task_->GetParams();
  if (params.size() != kAsyncParamCount) return;
  params[3] = result_.query_id();
  task_->SetParams(params);
  task_->SetCmd(kCmdAsyncCheck);
}

int32_t CToken::Execute() {
  if (task_ == nullptr || !task_->CanRunCommand()) return kTokenFailed;
  CommandResult call{NotPerformed, Block()};
  {
    // The inner scope ends the lease before the answer is parsed, so the client is free for
    // another exchange by then.
    CTokenPeakMgr::ClientLease lease = owner_ != nullptr
                                           ? owner_->LeaseClient()
                                           : CTokenPeakMgr::ClientLease();
    call = task_->RunCommand(lease.get());
  }
  call_result_ = call.code;
  if (call.code != Ok) return kTokenFailed;
  return ParseResponse(call.block.data(), call.block.length());
}

int32_t CToken::Poll() { return Execute(); }

int32_t CToken::CheckNow() {
  if (task_ == nullptr || task_->GetCmd() != kCmdAsyncCheck) {
    return kTokenFailed;
  }
  return Execute();
}

int32_t CToken::CancelOnServer() {
  if (task_ == nullptr || !task_->CanRunCommand() ||
      task_->GetCmd() != kCmdAsyncCheck) {
    return kTokenFailed;
  }
  // Set before Execute, which picks the cancel parser by this command; a second call then fails
  // the guard above and sends nothing.
  task_->SetCmd(kCmdAsyncCancel);
  return Execute();
}

Block CToken::CopyData() const {
  if (result_.length() == 0) return Block();
  std::unique_ptr<unsigned char[]> copy(
      new (std::nothrow) unsigned char[result_.length()]);
  if (copy == nullptr) return Block();
  std::memcpy(copy.get(), result_.data(), result_.length());
  return Block(std::move(copy), result_.length());
}

int32_t CToken::GetCmd() const {
  return task_ != nullptr ? task_->GetCmd() : 0;
}

uint32_t CToken::GetCookie() const {
  return task_ != nullptr ? task_->GetCookie() : 0;
}

}  // namespace bek
