// The request a thread is working on, so that what it logs and counts deep
// inside a command (an exchange, a refusal) names the request: its command
// number and, for a queued request, its cookie.
#ifndef BEKOBJ_STATS_REQUEST_TRACE_H_
#define BEKOBJ_STATS_REQUEST_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bek::stats {

struct RequestTrace {
  int32_t cmd = 0;
  uint32_t cookie = 0;
  // Queued (ExecReq, and the poll manager's exchanges for such a request);
  // a synchronous request has no cookie of its own.
  bool queued = false;
};

// Makes `trace` the calling thread's request until destruction; a scope
// made inside another one stands for the inner request until it ends and
// then gives the outer one back. Lives on the stack of the thread it is
// made on.
class RequestScope {
 public:
  RequestScope(int32_t cmd, uint32_t cookie, bool queued);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestTrace trace_;
  const RequestTrace* const outer_;
};

// The calling thread's request, or null outside every RequestScope. Points
// into the scope's object; valid until that scope ends.
const RequestTrace* CurrentRequest();

// Appends " cmd=<n>" and, for a queued request, " cookie=<n>" for the
// calling thread's request; nothing outside a request.
void AppendRequestTag(std::string& line);

// Writes one level-64 line of the calling thread's request: `head`, `text`
// and the request's tag.
void LogRequestLine(std::string_view head, std::string_view text);

// Writes the one level-64 line of a request the engine refuses before any
// exchange with the back-end: "Request refused: <reason>" and the request's
// tag. `reason` says why in the engine's own words; it never quotes the
// request text, whose parameters carry passwords.
void LogRequestRefused(std::string_view reason);
// The same for a parameter count other than the command's:
// "wrong parameter count <got>, expected <expected>".
void LogWrongParameterCount(size_t got, size_t expected);

}  // namespace bek::stats

#endif  // BEKOBJ_STATS_REQUEST_TRACE_H_
