// CBEKItem::Dispatch: the command table.
#include <bekobj/bekobj.h>

#include <memory>

#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"

namespace bek {

CommandResult CBEKItem::Dispatch(CHttpClient* client, CBEKTask& task) {
  // Host and virtual directory stay those of one moment for the whole
  // command.
  CBEKMgr::SettingsPin pin(owner_);
  switch (task.GetCmd()) {
    case kCmdCheckAccount:
      return CheckAccount(client, task);
    case kCmdChangePassword:
      return ChangePassword(client, task);
    case kCmdQueryTables:
      return QueryTables(client, task);
    case kCmdAsyncQuery:
      return AsyncQuery(client, task);
    case kCmdAsyncCheck:
      return AsyncCheck(client, task);
    case kCmdAsyncCancel:
      return AsyncCancel(client, task);
    case kCmdUpdateAllowedAccounts:
      return {UpdateAllowedAccounts(task), Block()};
    case kCmdOpenPage:
      return {OpenPage(client, task), Block()};
    case kCmdSalesAuth:
      return SalesAuth(client, task);
    default:
      // kCmdDataReady (a data-ready notice) and every number without an
      // operation.
      return {NotPerformed, Block()};
  }
}

}  // namespace bek
