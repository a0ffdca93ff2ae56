// The one way commands call the server: one GET through a CHttpClient,
// with the body handed out as a caller-owned copy.
#ifndef BEKOBJ_HTTP_HTTP_FETCH_H_
#define BEKOBJ_HTTP_HTTP_FETCH_H_

#include <cstdint>
#include <string>

#include "http/http_client.h"

namespace bek {

// Sends `url` (with `data` as the request body when it is not empty) through
// `client`, after setting its "Content-Type" request header to
// "application/x-www-form-urlencoded" and its "Content-Length" header to the
// data's length in bytes (replacing earlier values in place).
//
// Returns 1 for status 200: *body is a new[] array of length + 1 bytes (the
// body and a zero byte), owned by the caller (free it with delete[]), and
// `length` is the body length without the zero byte. A body longer than
// CHttpClient::kMaxKeptCapacity is the client's own array, handed over
// (CHttpClient::TakeBody) rather than copied; the client keeps a small one.
// Otherwise returns 0 and writes at most one out value:
//   - client absent: nothing written (nothing sent);
//   - no status obtained: no_status = 1;
//   - any status but 200: http_status = that status;
//   - status 200 but `body` null, or the copy of the body cannot be
//     allocated: nothing written.
// Out values not named for a case keep what the caller put in them. The
// client's response state is empty again when this returns, whatever the
// outcome. Throws std::bad_alloc when the client's body array cannot grow.
//
// The caller must have the client to itself for the whole call (see
// http/http_client.h).
int HttpFetch(CHttpClient* client, const std::string& url,
              const std::string& data, unsigned char** body, int32_t& length,
              int32_t& no_status, int32_t& http_status, int32_t timeout_ms);

}  // namespace bek

#endif  // BEKOBJ_HTTP_HTTP_FETCH_H_
