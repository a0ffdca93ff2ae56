// kCmdAsyncQuery, kCmdAsyncCheck and kCmdAsyncCancel: submit, check and
// cancel an asynchronous query. Run by the dispatcher; each returns the
// server's response unchanged.

#include <bekobj/bekobj.h>

#include <string>
#include <vector>

#include "commands/service_url.h"
#include "request/bek_item.h"
#include "request/bek_task.h"

namespace bek {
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
int32_t RunAsyncCommand(CBEKItem& item, const char* url_template,
                        bool single_field, CHttpClient* client, CBEKTask& task,
                        unsigned char** data, int32_t& length) {
  const std::vector<std::string>& params = task.GetParams();
  if (params.size() != kAsyncParamCount) return BadParameters;
  if (!item.IsAccountAllowed(params[2])) return AccountDenied;
  if (single_field && params[3].find(',') != std::string::npos) {
    return BadParameters;
  }
  const std::string url =
      BuildServiceUrl(item.GetOwner(), url_template,
                      {params[0], params[1], params[2], params[3]});
  return item.CallService(client, url, data, length);
}

}  // namespace

int32_t CBEKItem::AsyncQuery(CHttpClient* client, CBEKTask& task,
                             unsigned char** data, int32_t& length) {
  return RunAsyncCommand(*this, kAsyncQueryUrl, /*single_field=*/true, client,
                         task, data, length);
}

int32_t CBEKItem::AsyncCheck(CHttpClient* client, CBEKTask& task,
                             unsigned char** data, int32_t& length) {
  return RunAsyncCommand(*this, kAsyncCheckUrl, /*single_field=*/false, client,
                         task, data, length);
}

int32_t CBEKItem::AsyncCancel(CHttpClient* client, CBEKTask& task,
                              unsigned char** data, int32_t& length) {
  return RunAsyncCommand(*this, kAsyncCancelUrl, /*single_field=*/false, client,
                         task, data, length);
}

}  // namespace bek
