// kCmdAsyncQuery, kCmdAsyncCheck and kCmdAsyncCancel: submit, check and
// cancel an asynchronous query. Run by the dispatcher; each returns the
// server's response unchanged.
#include "async/async_commands.h"

#include <bekobj/bekobj.h>

#include <string>
#include <vector>

#include "commands/service_call.h"
#include "commands/service_url.h"
#include "stats/request_trace.h"

namespace bek::async {
namespace {

constexpr size_t kAsyncParamCount = 4;

constexpr char kAsyncQueryUrl[] =
    "http://%s/%s/asyncquery.aspx?SID=%s&BID=%s&AID=%s&FID=%s";
constexpr char kAsyncCheckUrl[] =
    "http://%s/%s/asynccheck.aspx?SID=%s&BID=%s&AID=%s&QID=%s";
constexpr char kAsyncCancelUrl[] =
    "http://%s/%s/asynccancel.aspx?SID=%s&BID=%s&AID=%s&QID=%s";

// The common steps of the three commands. `single_field` refuses a P3 that
// lists several fields.
CommandResult RunAsyncCommand(const char* url_template, bool single_field,
                              const CommandContext& context,
                              const CommandParams& params) {
  if (params.size() != kAsyncParamCount) {
    stats::LogWrongParameterCount(params.size(), kAsyncParamCount);
    return {BadParameters, Block()};
  }
  if (!context.accounts.IsAccountAllowed(params[2])) {
    stats::LogRequestRefused("account not allowed");
    return {AccountDenied, Block()};
  }
  if (single_field && params[3].find(',') != std::string::npos) {
    stats::LogRequestRefused("more than one field in P3");
    return {BadParameters, Block()};
  }
  const std::string url =
      BuildServiceUrl(context.settings, url_template,
                      {params[0], params[1], params[2], params[3]});
  return commands::CallService(context, url);
}

}  // namespace

CommandResult AsyncQuery(const CommandContext& context,
                         const CommandParams& params) {
  return RunAsyncCommand(kAsyncQueryUrl, /*single_field=*/true, context,
                         params);
}

CommandResult AsyncCheck(const CommandContext& context,
                         const CommandParams& params) {
  return RunAsyncCommand(kAsyncCheckUrl, /*single_field=*/false, context,
                         params);
}

CommandResult AsyncCancel(const CommandContext& context,
                          const CommandParams& params) {
  return RunAsyncCommand(kAsyncCancelUrl, /*single_field=*/false, context,
                         params);
}

}  // namespace bek::async
