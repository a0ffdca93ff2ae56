// The one way commands call the server: one GET through a CHttpClient,
// with the body handed out as a caller-owned copy.
#ifndef BEKOBJ_HTTP_HTTP_FETCH_H_
#define BEKOBJ_HTTP_HTTP_FETCH_H_

#include <cstdint>
#include <memory>
#include <string>

#include "http/http_client.h"

namespace bek {

// What one HttpFetch call came to.
struct HttpFetchResult {
  // True for status 200 with the body held in `body`.
  bool ok = false;
  // True when no status was obtained: nothing sent (URL refused, not
  // connected), no answer in time, an answer that is not HTTP, a transfer
  // broken off or stopped.
  bool no_status = false;
  // The status obtained; 0 when none was (and when no client was given).
  int32_t http_status = 0;
  // For `ok` only: length + 1 bytes, the body and a zero byte. Owned here;
  // a caller that hands the block on releases it (a new[] array).
  std::unique_ptr<unsigned char[]> body;
  // The body length without the zero byte; 0 unless `ok`.
  int32_t length = 0;
};

// Sends `url` (with `data` as the request body when it is not empty) through
// `client`, after setting its "Content-Type" request header to
// "application/x-www-form-urlencoded" and its "Content-Length" header to the
// data's length in bytes (replacing earlier values in place).
//
// Outcomes:
//   - client absent: nothing sent; neither `ok` nor `no_status`;
//   - no status obtained: `no_status`;
//   - any status but 200: `http_status` is that status;
//   - status 200: `ok` with the body, unless the copy of the body cannot be
//     allocated (then only `http_status` is 200).
// A body longer than CHttpClient::kMaxKeptCapacity is the client's own
// array, handed over (CHttpClient::TakeBody) rather than copied; the client
// keeps a small one. The client's response state is empty again when this
// returns, whatever the outcome. Throws std::bad_alloc when the client's body
// array cannot grow.
//
// The caller must have the client to itself for the whole call (see
// http/http_client.h).
HttpFetchResult HttpFetch(CHttpClient* client, const std::string& url,
                          const std::string& data, int32_t timeout_ms);

}  // namespace bek

#endif  // BEKOBJ_HTTP_HTTP_FETCH_H_
