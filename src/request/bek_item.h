// The command executor: makes tasks from request texts and runs commands.
#ifndef BEKOBJ_REQUEST_BEK_ITEM_H_
#define BEKOBJ_REQUEST_BEK_ITEM_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "commands/command_context.h"

namespace bek {

class CBEKMgr;
class CBEKTask;
class CHttpClient;

// Owned by the request manager (CBEKMgr), which outlives it. Safe to call
// from any thread: it keeps no per-call state, and its one piece of shared
// state, the allowed-account set, is guarded by accounts_lock_.
//
// The commands are functions beside their subsystem (the account and page
// commands and the table query in commands/, the asynchronous query commands
// in async/) that take what they use; the members below call them with the
// settings of the moment (those Dispatch pinned), the given client, this
// item's allowed-account set and, for the table query, the engine's result
// cache. Each takes the HTTP client to use (may be null: not connected);
// those that return data give a CommandResult whose block is the caller's.
class CBEKItem : public IAllowedAccounts {
 public:
  explicit CBEKItem(CBEKMgr* owner);
  virtual ~CBEKItem();
  CBEKItem(const CBEKItem&) = delete;
  CBEKItem& operator=(const CBEKItem&) = delete;

  CBEKMgr* GetOwner() const { return owner_; }

  // Makes a task (owned by the caller) with this item as its item and parses
  // `text` into it. False, with `task` left empty, when the text is
  // rejected; throws std::bad_alloc (`task` left empty) when the task cannot
  // be allocated.
  bool CreateTask(std::string_view text, std::unique_ptr<CBEKTask>& task);

  // Runs the task's command: its result code and block (empty when the
  // command produced no data).
  CommandResult Dispatch(CHttpClient* client, CBEKTask& task);

  // True when the allowed-account set is empty or holds `account` exactly.
  bool IsAccountAllowed(const std::string& account) const override
      EXCLUDES(accounts_lock_);
  void SetAccountAllowed(const std::string& account, bool allowed) override
      EXCLUDES(accounts_lock_);

  CommandResult CheckAccount(CHttpClient* client, CBEKTask& task);
  CommandResult ChangePassword(CHttpClient* client, CBEKTask& task);
  int32_t OpenPage(CHttpClient* client, CBEKTask& task);
  CommandResult SalesAuth(CHttpClient* client, CBEKTask& task);
  int32_t UpdateAllowedAccounts(CBEKTask& task) EXCLUDES(accounts_lock_);
  CommandResult QueryTables(CHttpClient* client, CBEKTask& task);
  CommandResult AsyncQuery(CHttpClient* client, CBEKTask& task);
  CommandResult AsyncCheck(CHttpClient* client, CBEKTask& task);
  CommandResult AsyncCancel(CHttpClient* client, CBEKTask& task);

 private:
  // The settings a command started now runs with: those pinned on this
  // thread, else the current ones (empty without an owner).
  std::shared_ptr<const ServiceSettings> CommandSettings() const;

  // Not owned; constant after construction.
  CBEKMgr* const owner_;

  // Guarded by accounts_lock_. Taken by kCmdUpdateAllowedAccounts (writer) and
  // IsAccountAllowed (readers); nothing else is taken under it.
  mutable Mutex accounts_lock_;
  std::set<std::string, std::less<>> allowed_accounts_
      GUARDED_BY(accounts_lock_);
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_ITEM_H_
