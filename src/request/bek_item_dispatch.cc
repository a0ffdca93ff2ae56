// CBEKItem::Dispatch: the command table.
#include <bekobj/bekobj.h>

#include <memory>

#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"

namespace bek {

int32_t CBEKItem::Dispatch(CHttpClient* client, CBEKTask& task,
                           unsigned char** data, int32_t& length) {
  unsigned char* out = nullptr;
  int32_t out_length = 0;
  int32_t result = NotPerformed;
  {
    // Host and virtual directory stay those of one moment for the whole
    // command.
    CBEKMgr::SettingsPin pin(owner_);
    switch (task.GetCmd()) {
      case kCmdCheckAccount:
        result = CheckAccount(client, task, &out, out_length);
        break;
      case kCmdChangePassword:
        result = ChangePassword(client, task, &out, out_length);
        break;
      case kCmdQueryTables:
        result = QueryTables(client, task, &out, out_length);
        break;
      case kCmdAsyncQuery:
        result = AsyncQuery(client, task, &out, out_length);
        break;
      case kCmdAsyncCheck:
        result = AsyncCheck(client, task, &out, out_length);
        break;
      case kCmdAsyncCancel:
        result = AsyncCancel(client, task, &out, out_length);
        break;
      case kCmdUpdateAllowedAccounts:
        result = UpdateAllowedAccounts(task);
        break;
      case kCmdOpenPage:
        result = OpenPage(client, task);
        break;
      case kCmdSalesAuth:
        result = SalesAuth(client, task, &out, out_length);
        break;
      default:
        // 7 (a data-ready notice) and every number without an operation.
        result = NotPerformed;
        break;
    }
  }
  if (data != nullptr) {
    *data = out;
  } else {
    delete[] out;
  }
  length = out_length;
  return result;
}

}  // namespace bek
