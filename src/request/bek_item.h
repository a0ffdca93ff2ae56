// The command executor: makes tasks from request texts and runs commands.
#ifndef BEKOBJ_REQUEST_BEK_ITEM_H_
#define BEKOBJ_REQUEST_BEK_ITEM_H_

#include <atomic>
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
enum class TaskRejection : int;  // request/bek_task.h

// Owned by the request manager (CBEKMgr), which outlives it. Safe to call
// from any thread: it keeps no per-call state, and its one piece of shared
// state, the allowed-account set, is guarded by accounts_lock_.
//
// The commands are functions beside their subsystem (the account and page
// commands and the table query in commands/, the asynchronous query commands
// in async/) that take what they use; the members below call them with the
// settings of the moment (those Dispatch took), the given client, this
// item's allowed-account set and, for the table query, the engine's result
// cache. Dispatch takes the connection settings of the moment
// (CBEKMgr::CurrentSettings, an immutable snapshot) and the engine's
// settings once, and the command runs with those for its whole run, so one
// URL never mixes old and new values. The HTTP client may be null (not
// connected); commands that return data give a CommandResult whose block is
// the caller's.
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
  // be allocated. A rejection writes its reason to `*why` when given.
  bool CreateTask(std::string_view text, std::unique_ptr<CBEKTask>& task,
                  TaskRejection* why = nullptr);

  // Runs the task's command: its result code and block (empty when the
  // command produced no data).
  CommandResult Dispatch(CHttpClient* client, CBEKTask& task);

  // True when the allowed-account set is empty or holds `account` exactly.
  bool IsAccountAllowed(const std::string& account) const override
      EXCLUDES(accounts_lock_);
  void SetAccountAllowed(const std::string& account, bool allowed) override
      EXCLUDES(accounts_lock_);

  // The commands as Dispatch runs them: each on a client of its own, with
  // the connection settings of the moment (a snapshot held for the call).
  CommandResult CheckAccount(CHttpClient* client, CBEKTask& task);
  CommandResult ChangePassword(CHttpClient* client, CBEKTask& task);
  int32_t OpenPage(CHttpClient* client, CBEKTask& task);
  CommandResult SalesAuth(CHttpClient* client, CBEKTask& task);
  CommandResult QueryTables(CHttpClient* client, CBEKTask& task);
  CommandResult AsyncQuery(CHttpClient* client, CBEKTask& task);
  CommandResult AsyncCheck(CHttpClient* client, CBEKTask& task);
  CommandResult AsyncCancel(CHttpClient* client, CBEKTask& task);

  // The same with the context Dispatch made for it.
  CommandResult CheckAccount(const CommandContext& context, CBEKTask& task);
  CommandResult ChangePassword(const CommandContext& context, CBEKTask& task);
  int32_t OpenPage(const CommandContext& context, CBEKTask& task);
  CommandResult SalesAuth(const CommandContext& context, CBEKTask& task);
  int32_t UpdateAllowedAccounts(CBEKTask& task) EXCLUDES(accounts_lock_);
  CommandResult QueryTables(const CommandContext& context, CBEKTask& task);
  CommandResult AsyncQuery(const CommandContext& context, CBEKTask& task);
  CommandResult AsyncCheck(const CommandContext& context, CBEKTask& task);
  CommandResult AsyncCancel(const CommandContext& context, CBEKTask& task);

 private:
  // Runs `command` with a context of `client`, the connection settings of
  // the moment and the owner's engine settings (the defaults without an
  // owner); the snapshot lives for the call.
  template <typename Command>
  auto WithContext(CHttpClient* client, Command command);
  // What a command's context refers to: the snapshot of the connection
  // settings (held by the caller for the command) and the owner's engine
  // settings (null without an owner: the defaults).
  struct SettingsHold {
    std::shared_ptr<const ServiceSettings> service;
    const EngineSettings* engine;
  };
  SettingsHold TakeSettings() const;
  // Dispatch's command table.
  CommandResult Run(const CommandContext& context, CBEKTask& task);

  // Not owned; constant after construction.
  CBEKMgr* const owner_;

  // Guarded by accounts_lock_. Taken by kCmdUpdateAllowedAccounts (writer) and
  // IsAccountAllowed (readers); nothing else is taken under it.
  mutable Mutex accounts_lock_;
  std::set<std::string, std::less<>> allowed_accounts_
      GUARDED_BY(accounts_lock_);
  // Whether allowed_accounts_ holds any account: written under
  // accounts_lock_ with every change of the set, read without it, so that
  // the common case, an empty set that allows every account, takes no lock.
  std::atomic<bool> has_allowed_accounts_{false};
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_ITEM_H_
