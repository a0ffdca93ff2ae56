// CBEKItem::Dispatch: the command table.
#include <bekobj/bekobj.h>

#include <memory>

#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"
#include "stats/request_trace.h"
#include "threads/stop_token.h"

namespace bek {

CommandResult CBEKItem::Dispatch(CHttpClient* client, CBEKTask& task) {
  // Host and virtual directory stay those of one moment for the whole
  // command: the snapshot taken here is held until it returns.
  const SettingsHold hold = TakeSettings();
  // A Connect or Disconnect abandons the exchanges of the connection they
  // end, except the withdrawal of a query on the server: the host asked for
  // it before it let go of the connection, and teardown gives it a short
  // grace to finish (its own thread's stop still ends it).
  const ScopedExchangeStop ended(
      task.GetCmd() == kCmdAsyncCancel ? std::stop_token()
                                       : hold.service->ended,
      "abandoned: the connection was replaced or closed");
  return Run(CommandContext{*hold.service, client, *this, hold.engine}, task);
}

CommandResult CBEKItem::Run(const CommandContext& context, CBEKTask& task) {
  // What the command logs and counts names this request.
  const stats::RequestScope scope(task.GetCmd(), task.GetCookie(),
                                  task.IsQueued());
  switch (task.GetCmd()) {
    case kCmdCheckAccount:
      return CheckAccount(context, task);
    case kCmdChangePassword:
      return ChangePassword(context, task);
    case kCmdQueryTables:
      return QueryTables(context, task);
    case kCmdAsyncQuery:
      return AsyncQuery(context, task);
    case kCmdAsyncCheck:
      return AsyncCheck(context, task);
    case kCmdAsyncCancel:
      return AsyncCancel(context, task);
    case kCmdUpdateAllowedAccounts:
      return {UpdateAllowedAccounts(task), Block()};
    case kCmdOpenPage:
      return {OpenPage(context, task), Block()};
    case kCmdSalesAuth:
      return SalesAuth(context, task);
    default:
      // kCmdDataReady (a data-ready notice) and every number without an
      // operation.
      stats::LogRequestRefused("no operation for this command");
      return {NotPerformed, Block()};
  }
}

}  // namespace bek
