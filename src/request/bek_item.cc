// CBEKItem: task making, the allowed-account set, and the members that run
// the command functions of commands/ and async/.
#include "request/bek_item.h"

#include <bekobj/bekobj.h>

#include <new>

#include "async/async_commands.h"
#include "commands/account_commands.h"
#include "commands/query_tables.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"

namespace bek {

// Turns request text into parsed tasks and runs each command by handing a free function the
// settings, the HTTP client, this item and the task's parameters. CBEKMgr calls CreateTask for
// queued requests, while GetData parses its own task; both end in Dispatch, which picks the member
// to run. The allowed-account set is the only state that changes between calls, so commands can
// run on several threads at once.
CBEKItem::CBEKItem(CBEKMgr* owner) : owner_(owner) {}

CBEKItem::~CBEKItem() = default;

bool CBEKItem::CreateTask(std::string_view text,
                          std::unique_ptr<CBEKTask>& task) {
  // A task the caller passed in is destroyed here, so a rejected text leaves null and not the
  // earlier task.
  task.reset();
  // Only the allocation of the task itself can throw here (Parse does not);
  // the exception leaves `task` empty.
  auto created = std::make_unique<CBEKTask>(this);
  if (!created->Parse(text)) return false;
  task = std::move(created);
  return true;
}

bool CBEKItem::IsAccountAllowed(const std::string& account) const {
  MutexLock lock(accounts_lock_);
  // With only "A" in the set, "A" passes and "B" does not; erasing "A" empties the set, and then
  // both pass.
  return allowed_accounts_.empty() || allowed_accounts_.count(account) != 0;
}

void CBEKItem::SetAccountAllowed(const std::string& account, bool allowed) {
  MutexLock lock(accounts_lock_);
  if (allowed) {
    // A set keeps no count: adding an account twice is undone by one removal, and erasing an
    // absent account changes nothing.
    allowed_accounts_.insert(account);
  } else {
    allowed_accounts_.erase(account);
  }
}

std::shared_ptr<const ServiceSettings> CBEKItem::CommandSettings() const {
  if (owner_ != nullptr) return owner_->CurrentSettings();
  return std::make_shared<const ServiceSettings>();
}

CommandResult CBEKItem::CheckAccount(CHttpClient* client, CBEKTask& task) {
  // This shared_ptr keeps the settings object alive until the command returns, even if Connect
  // replaces the manager's settings meanwhile.
  const auto settings = CommandSettings();
  return commands::CheckAccount({*settings, client, *this}, task.GetParams());
}

CommandResult CBEKItem::ChangePassword(CHttpClient* client, CBEKTask& task) {
  const auto settings = CommandSettings();
  return commands::ChangePassword({*settings, client, *this}, task.GetParams());
}

int32_t CBEKItem::OpenPage(CHttpClient* client, CBEKTask& task) {
  const auto settings = CommandSettings();
  return commands::OpenPage({*settings, client, *this}, task.GetParams());
}

CommandResult CBEKItem::SalesAuth(CHttpClient* client, CBEKTask& task) {
  const auto settings = CommandSettings();
  return commands::SalesAuth({*settings, client, *this}, task.GetParams());
}

int32_t CBEKItem::UpdateAllowedAccounts(CBEKTask& task) {
  return commands::UpdateAllowedAccounts(*this, task.GetParams());
}

CommandResult CBEKItem::QueryTables(CHttpClient* client, CBEKTask& task) {
  // Read at the moment of use: a query that starts while the engine stops
  // finds the slot empty and is not performed.
  CTDFCacheMgr* cache =
      owner_ != nullptr ? owner_->Engine().CacheMgr() : nullptr;
  const auto settings = CommandSettings();
  return commands::QueryTables({*settings, client, *this}, cache,
                               task.GetParams());
}

// A task the token poll manager claims in CBEKMgr::Process does not get here; GetData never offers
// it one.
CommandResult CBEKItem::AsyncQuery(CHttpClient* client, CBEKTask& task) {
  const auto settings = CommandSettings();
  return async::AsyncQuery({*settings, client, *this}, task.GetParams());
}

CommandResult CBEKItem::AsyncCheck(CHttpClient* client, CBEKTask& task) {
  const auto settings = CommandSettings();
  return async::AsyncCheck({*settings, client, *this}, task.GetParams());
}

CommandResult CBEKItem::AsyncCancel(CHttpClient* client, CBEKTask& task) {
  const auto settings = CommandSettings();
  return async::AsyncCancel({*settings, client, *this}, task.GetParams());
}

}  // namespace bek
