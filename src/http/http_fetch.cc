#include "http/http_fetch.h"

#include <cstring>
#include <new>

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

int HttpFetch(CHttpClient* client, const std::string& url,
              const std::string& data, unsigned char** body, int32_t& length,
              int32_t& no_status, int32_t& http_status, int32_t timeout_ms) {
  if (client == nullptr) return 0;
  client->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  client->SetRequestHeader("Content-Length", std::to_string(data.size()));
  ResponseReset reset(client);
  const int32_t status =
      client->SendGet(url, data, nullptr, nullptr, timeout_ms);
  if (status == 0) {
    no_status = 1;
    return 0;
  }
  if (status != 200) {
    http_status = status;
    return 0;
  }
  if (body == nullptr) return 0;
  // A large body goes to the caller in the client's own array: a copy would
  // double its cost at the moment it is made.
  int32_t taken_length = 0;
  if (unsigned char* taken = client->TakeBody(taken_length)) {
    *body = taken;
    length = taken_length;
    return 1;
  }
  const int32_t size = client->GetBodyLength();
  auto* copy = new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1];
  if (copy == nullptr) return 0;
  if (size > 0) std::memcpy(copy, client->GetBody(), static_cast<size_t>(size));
  copy[size] = 0;
  *body = copy;
  length = size;
  return 1;
}

}  // namespace bek
