// Commands 1, 2, 8, 9 and 10: account check, password change, the
// allowed-account set, page opening and sales authorisation.
#include <bekobj/bekobj.h>

#include <string>

#include "commands/service_url.h"
#include "commands/url_encode.h"
#include "request/bek_item.h"
#include "request/bek_task.h"

namespace bek {
namespace {

constexpr size_t kAccountCommandParams = 5;
constexpr size_t kTwoParams = 2;

}  // namespace

int32_t CBEKItem::CheckAccount(CHttpClient* client, CBEKTask& task,
                               unsigned char** data, int32_t& length) {
  const auto& p = task.GetParams();
  if (p.size() != kAccountCommandParams) return BadParameters;
  if (!IsAccountAllowed(p[2])) return AccountDenied;
  const std::string url = BuildServiceUrl(
      owner_, "http://%s/%s/checkacc.aspx?sid=%s&bid=%s&aid=%s&pwd=%s&kpid=%s",
      {p[0], p[1], p[2], p[3], p[4]});
  return CallService(client, url, data, length);
}

int32_t CBEKItem::ChangePassword(CHttpClient* client, CBEKTask& task,
                                 unsigned char** data, int32_t& length) {
  const auto& p = task.GetParams();
  if (p.size() != kAccountCommandParams) return BadParameters;
  if (!IsAccountAllowed(p[2])) return AccountDenied;
  const std::string url = BuildServiceUrl(
      owner_,
      "http://%s/%s/changepwd.aspx?SID=%s&BID=%s&AID=%s&oldpwd=%s&newpwd=%s",
      {p[0], p[1], p[2], p[3], p[4]});
  return CallService(client, url, data, length);
}

int32_t CBEKItem::OpenPage(CHttpClient* client, CBEKTask& task) {
  const auto& p = task.GetParams();
  if (p.size() != kAccountCommandParams) return BadParameters;
  const std::string page = std::to_string(TextToInt(p[3]));
  if (!IsAccountAllowed(p[2])) return AccountDenied;
  const std::string url = BuildServiceUrl(
      owner_, "http://%s/%s/openpage.aspx?sid=%s&bid=%s&aid=%s&pc=%d&kpid=%s",
      {p[0], p[1], p[2], page, p[4]});
  unsigned char* body = nullptr;
  int32_t body_length = 0;
  const int32_t result = CallService(client, url, &body, body_length);
  delete[] body;  // The page's answer is not handed on.
  return result;
}

int32_t CBEKItem::SalesAuth(CHttpClient* client, CBEKTask& task,
                            unsigned char** data, int32_t& length) {
  const auto& p = task.GetParams();
  if (p.size() != kTwoParams) return BadParameters;
  // The page names "bid" first: it takes P1, and "sid" takes P0.
  const std::string url = BuildServiceUrl(
      owner_, "http://%s/%s/salesauth.aspx?bid=%s&sid=%s", {p[1], p[0]});
  return CallService(client, url, data, length);
}

int32_t CBEKItem::UpdateAllowedAccounts(CBEKTask& task) {
  const auto& p = task.GetParams();
  if (p.size() != kTwoParams) return BadParameters;
  const bool add = TextToInt(p[1]) >= 1;
  MutexLock lock(accounts_lock_);
  if (add) {
    allowed_accounts_.insert(p[0]);
  } else {
    allowed_accounts_.erase(p[0]);
  }
  return Ok;
}

}  // namespace bek
