// What a command runs with. The commands are functions (commands/,
// async/) that the command executor (CBEKItem) calls with the settings of the
// moment, the client leased for the command and its allowed-account set.
#ifndef BEKOBJ_COMMANDS_COMMAND_CONTEXT_H_
#define BEKOBJ_COMMANDS_COMMAND_CONTEXT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/block.h"
#include "base/engine_settings.h"
#include "commands/service_url.h"

namespace bek {

class CHttpClient;

// The wait for data of one server call without settings (request_timeout_ms
// of EngineSettings).
inline constexpr int32_t kRequestTimeoutMs = 120000;

// The allowed-account set that every command calling the server except
// kCmdSalesAuth tests and kCmdUpdateAllowedAccounts changes. Implemented by the
// command executor, which guards it; any thread.
class IAllowedAccounts {
 public:
  // True when the set is empty or holds `account` exactly.
  virtual bool IsAccountAllowed(const std::string& account) const = 0;
  // Adds `account` to the set (`allowed`) or takes it out.
  virtual void SetAccountAllowed(const std::string& account, bool allowed) = 0;

 protected:
  ~IAllowedAccounts() = default;
};

// Lives for one command, on the thread that runs it; refers to what the
// caller holds for that time.
struct CommandContext {
  // The settings pinned for the whole command, so one URL never mixes old
  // and new values.
  const ServiceSettings& settings;
  // Leased for the command; null when not connected.
  CHttpClient* client;
  IAllowedAccounts& accounts;
  // The engine's settings, held by the caller for the command; null means
  // the defaults.
  const EngineSettings* engine = nullptr;

  // Each wait for data of the command's server call.
  int32_t RequestTimeoutMs() const {
    return engine != nullptr ? engine->request_timeout_ms : kRequestTimeoutMs;
  }
};

// A request's positional parameters.
using CommandParams = std::vector<std::string>;

// What a command comes to: its result code and, for a command that returns
// data, the block (empty otherwise, and whenever `code` is not Ok). The block
// is the caller's.
struct CommandResult {
  int32_t code;
  Block block;
};

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_COMMAND_CONTEXT_H_
