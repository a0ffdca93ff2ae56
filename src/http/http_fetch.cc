#include "http/http_fetch.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

namespace bek {
namespace {

// Empties the client's response state on every way out, exceptions included.
class ResponseReset {
 public:
  explicit ResponseReset(CHttpClient* client) : client_(client) {}
  ~ResponseReset() { client_->ResetResponse(); }
  ResponseReset(const ResponseReset&) = delete;
  ResponseReset& operator=(const ResponseReset&) = delete;

 private:
  CHttpClient* client_;
};

}  // namespace

HttpFetchResult HttpFetch(CHttpClient* client, const std::string& url,
                          const std::string& data, int32_t timeout_ms) {
  HttpFetchResult result;
  if (client == nullptr) return result;
  // The same two pairs for nearly every request: set from stack text, so an
  // unchanged pair costs a comparison and no allocation.
  client->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  char length_text[24];
  const auto printed =
      std::to_chars(length_text, length_text + sizeof length_text, data.size());
  client->SetRequestHeader(
      "Content-Length",
      std::string_view(length_text,
                       static_cast<size_t>(printed.ptr - length_text)));
  ResponseReset reset(client);
  const int32_t status =
      client->SendGet(url, data, nullptr, nullptr, timeout_ms);
  if (status == 0) {
    result.no_status = true;
    return result;
  }
  result.http_status = status;
  if (status != 200) return result;
  // A large body goes to the caller in the client's own array: a copy would
  // double its cost at the moment it is made.
  int32_t taken_length = 0;
  if (unsigned char* taken = client->TakeBody(taken_length)) {
    result.body.reset(taken);
    result.length = taken_length;
    result.ok = true;
    return result;
  }
  const int32_t size = client->GetBodyLength();
  result.body.reset(
      new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1]);
  if (!result.body) return result;
  if (size > 0) {
    std::memcpy(result.body.get(), client->GetBody(),
                static_cast<size_t>(size));
  }
  result.body[size] = 0;
  result.length = size;
  result.ok = true;
  return result;
}

}  // namespace bek
