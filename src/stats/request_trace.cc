#include "stats/request_trace.h"

#include <charconv>
#include <utility>

#include "base/zq_log.h"

namespace bek::stats {
namespace {

thread_local const RequestTrace* current_request = nullptr;

}  // namespace

RequestScope::RequestScope(int32_t cmd, uint32_t cookie, bool queued)
    : trace_{cmd, cookie, queued}, outer_(current_request) {
  current_request = &trace_;
}

RequestScope::~RequestScope() { current_request = outer_; }

const RequestTrace* CurrentRequest() { return current_request; }

void AppendRequestTag(std::string& line) {
  const RequestTrace* trace = current_request;
  if (trace == nullptr) return;
  char digits[16];
  line.append(" cmd=");
  auto printed = std::to_chars(digits, digits + sizeof digits, trace->cmd);
  line.append(digits, printed.ptr);
  if (!trace->queued) return;
  line.append(" cookie=");
  printed = std::to_chars(digits, digits + sizeof digits, trace->cookie);
  line.append(digits, printed.ptr);
}

void LogRequestRefused(std::string_view reason) {
  static constexpr std::string_view kHead = "Request refused: ";
  std::string line;
  line.reserve(kHead.size() + reason.size() + 32);
  line.append(kHead);
  line.append(reason);
  AppendRequestTag(line);
  TheLog()(kLogLevelHttp).WriteText(std::move(line));
}

void LogWrongParameterCount(size_t got, size_t expected) {
  char digits[24];
  std::string reason = "wrong parameter count ";
  auto printed = std::to_chars(digits, digits + sizeof digits, got);
  reason.append(digits, printed.ptr);
  reason.append(", expected ");
  printed = std::to_chars(digits, digits + sizeof digits, expected);
  reason.append(digits, printed.ptr);
  LogRequestRefused(reason);
}

}  // namespace bek::stats
