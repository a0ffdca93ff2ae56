/*
 * Keeps a per-thread pointer to the innermost live request scope and tags log lines from it.
 * Scopes nest by each saving the pointer it replaces, so no lock is needed. The refusal helpers
 * only build a reason; LogRequestLine adds the tag last and hands the finished line to the log.
 */
#include "stats/request_trace.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/zq_log.h"

namespace bek::stats {
namespace {

thread_local const RequestTrace* current_request = nullptr;

}  // namespace

RequestScope::RequestScope(int32_t cmd, uint32_t cookie, bool queued)
    : trace_{cmd, cookie, queued}, outer_(current_request) {
  // This points into the scope itself, so scopes on one thread must end in reverse order of their
  // making; otherwise the pointer could outlast its object.
  current_request = &trace_;
}

RequestScope::~RequestScope() { current_request = outer_; }

const RequestTrace* CurrentRequest() { return current_request; }

void AppendRequestTag(std::string& line) {
  const RequestTrace* trace = current_request;
  if (trace == nullptr) return;
  // Made on the stack and appended once: one capacity check, one copy.
  static constexpr std::string_view kCmd = " cmd=";
  static constexpr std::string_view kCookie = " cookie=";
  // 11 characters fit "-2147483648" and 10 fit "4294967295", so to_chars cannot run out of room
  // and its error code needs no check.
  char tag[kCmd.size() + 11 + kCookie.size() + 10];
  char* const end = tag + sizeof tag;
  char* at = std::copy(kCmd.begin(), kCmd.end(), tag);
  at = std::to_chars(at, end, trace->cmd).ptr;
  // The room is exact for the longest numbers; the check lets the compiler
  // see that the copy stays inside it.
  if (trace->queued && static_cast<size_t>(end - at) >= kCookie.size()) {
    at = std::copy(kCookie.begin(), kCookie.end(), at);
    at = std::to_chars(at, end, trace->cookie).ptr;
  }
  line.append(tag, static_cast<size_t>(at - tag));
}

void LogRequestLine(std::string_view head, std::string_view text) {
  std::string line;
  line.reserve(head.size() + text.size() + 32);
  line.append(head);
  line.append(text);
  AppendRequestTag(line);
  TheLog()(kLogLevelHttp).WriteText(std::move(line));
}

void LogRequestRefused(std::string_view reason) {
  LogRequestLine("Request refused: ", reason);
}

void LogWrongParameterCount(size_t got, size_t expected) {
  // Enough for a 64-bit count (20 digits); reused for the second number once the first is copied
  // out.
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
