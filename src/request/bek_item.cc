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

// Turns request text into tasks and runs each command by handing the task's parameters to a
// function of the same name in commands or async. Most commands have two overloads: the one taking
// a client builds a context through WithContext and calls the one taking a context, which Dispatch
// reaches directly through Run. The allowed-account set is the only state here that changes after
// construction, and commands reach it through the item itself.
CBEKItem::CBEKItem(CBEKMgr* owner) : owner_(owner) {}

CBEKItem::~CBEKItem() = default;

bool CBEKItem::CreateTask(std::string_view text,
                          std::unique_ptr<CBEKTask>& task, TaskRejection* why) {
  task.reset();
  // Only the allocation of the task itself can throw here (Parse does not);
  // the exception leaves `task` empty.
  auto created = std::make_unique<CBEKTask>(this);
  // On a rejection the half-parsed task dies with `created`; the caller's pointer is filled only
  // after a successful parse.
  if (!created->Parse(text, why)) return false;
  task = std::move(created);
  return true;
}

bool CBEKItem::IsAccountAllowed(const std::string& account) const {
  // An empty set is seen as at the moment of the load, as it would be at
  // the moment the lock was taken.
  if (!has_allowed_accounts_.load(std::memory_order_acquire)) return true;
  MutexLock lock(accounts_lock_);
  // The set is tested for emptiness again because it may have changed since the load. With only
  // "A" listed, a reader asking for "B" can load true, then "A" is erased; without this test "B"
  // would be refused by an empty set.
  return allowed_accounts_.empty() || allowed_accounts_.count(account) != 0;
}

// The first account added turns "everyone" into "only those listed", and erasing the last one
// opens the set to everyone again. Adding a listed account or erasing an absent one changes
// nothing.
void CBEKItem::SetAccountAllowed(const std::string& account, bool allowed) {
  MutexLock lock(accounts_lock_);
  if (allowed) {
    allowed_accounts_.insert(account);
  } else {
    allowed_accounts_.erase(account);
  }
  // Stored before the lock is released, so that the flags of two writers land in the order of
  // their changes. A late false over a filled set would let every account through.
  has_allowed_accounts_.store(!allowed_accounts_.empty(),
                              std::memory_order_release);
}

CBEKItem::SettingsHold CBEKItem::TakeSettings() const {
  if (owner_ == nullptr) {
    return {std::make_shared<const ServiceSettings>(), nullptr};
  }
  return {owner_->CurrentSettings(), &owner_->Settings()};
}

template <typename Command>
auto CBEKItem::WithContext(CHttpClient* client, Command command) {
  // The context refers into this snapshot, so it must stay a named local until the command
  // returns: a Connect meanwhile replaces the manager's own reference.
  const SettingsHold hold = TakeSettings();
  return command(CommandContext{*hold.service, client, *this, hold.engine});
}

CommandResult CBEKItem::CheckAccount(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return CheckAccount(context, task);
  });
}

CommandResult CBEKItem::ChangePassword(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return ChangePassword(context, task);
  });
}

int32_t CBEKItem::OpenPage(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return OpenPage(context, task);
  });
}

CommandResult CBEKItem::SalesAuth(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return SalesAuth(context, task);
  });
}

CommandResult CBEKItem::QueryTables(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return QueryTables(context, task);
  });
}

CommandResult CBEKItem::AsyncQuery(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return AsyncQuery(context, task);
  });
}

CommandResult CBEKItem::AsyncCheck(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return AsyncCheck(context, task);
  });
}

CommandResult CBEKItem::AsyncCancel(CHttpClient* client, CBEKTask& task) {
  return WithContext(client, [&](const CommandContext& context) {
    return AsyncCancel(context, task);
  });
}

CommandResult CBEKItem::CheckAccount(const CommandContext& context,
                                     CBEKTask& task) {
  // The qualifier is needed: inside the class the plain name finds the member overloads.
  return commands::CheckAccount(context, task.GetParams());
}

CommandResult CBEKItem::ChangePassword(const CommandContext& context,
                                       CBEKTask& task) {
  return commands::ChangePassword(context, task.GetParams());
}

// Gives a bare code without a block; Run pairs it with an empty one.
int32_t CBEKItem::OpenPage(const CommandContext& context, CBEKTask& task) {
  return commands::OpenPage(context, task.GetParams());
}

CommandResult CBEKItem::SalesAuth(const CommandContext& context,
                                  CBEKTask& task) {
  return commands::SalesAuth(context, task.GetParams());
}

int32_t CBEKItem::UpdateAllowedAccounts(CBEKTask& task) {
  // Must be called without accounts_lock_, which SetAccountAllowed takes itself.
  return commands::UpdateAllowedAccounts(*this, task.GetParams());
}

CommandResult CBEKItem::QueryTables(const CommandContext& context,
                                    CBEKTask& task) {
  // Read at the moment of use: a query that starts while the engine stops
  // finds the slot empty and is not performed.
  CTDFCacheMgr* cache =
      owner_ != nullptr ? owner_->Engine().CacheMgr() : nullptr;
  return commands::QueryTables(context, cache, task.GetParams());
}

CommandResult CBEKItem::AsyncQuery(const CommandContext& context,
                                   CBEKTask& task) {
  return async::AsyncQuery(context, task.GetParams());
}

CommandResult CBEKItem::AsyncCheck(const CommandContext& context,
                                   CBEKTask& task) {
  return async::AsyncCheck(context, task.GetParams());
}

CommandResult CBEKItem::AsyncCancel(const CommandContext& context,
                                    CBEKTask& task) {
  // Under Dispatch this exchange outlasts a Connect or Disconnect, since Dispatch gives this
  // command an empty stop token instead of the connection's.
  return async::AsyncCancel(context, task.GetParams());
}

}  // namespace bek
