#include "served_request.h"

namespace bek::cli {
namespace {

// Splits off the first blank-separated word of `text`.
std::string_view NextWord(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const std::size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

}  // namespace

ServedRequest ParseServedLine(std::string_view line) {
  std::string_view rest = line;
  NextWord(rest);  // date
  NextWord(rest);  // time
  const std::size_t start = rest.find_first_not_of(' ');
  const std::string_view described =
      start == std::string_view::npos ? std::string_view() : rest.substr(start);
  ServedRequest served;
  served.line = std::string(described);
  served.page = std::string(NextWord(rest));
  const std::size_t arrow = described.rfind(" -> ");
  if (arrow != std::string_view::npos) {
    std::string_view tail = described.substr(arrow + 4);
    NextWord(tail);  // the HTTP status
    served.status = std::string(NextWord(tail));
  }
  return served;
}

std::string AsyncStateText(const std::vector<ServedRequest>& since_submit) {
  int submissions = 0;
  int checks = 0;
  std::string last_status;
  for (const ServedRequest& served : since_submit) {
    if (served.page == "asyncquery") {
      ++submissions;
    } else if (served.page == "asynccheck") {
      ++checks;
    } else {
      continue;
    }
    last_status = served.status;
  }
  if (submissions == 0) return "submitting";
  if (last_status == "0000") return "data ready, being delivered";
  if (last_status != "0010") {
    return "server answered " + (last_status.empty() ? "?" : last_status);
  }
  if (checks == 0) return "pending; waiting for the engine's poll (every 5 s)";
  return "pending, polled " + std::to_string(checks) +
         (checks == 1 ? " time" : " times") + "; next poll within 5 s";
}

std::optional<std::string> LastAsyncStatus(
    const std::vector<ServedRequest>& since_submit) {
  std::optional<std::string> status;
  for (const ServedRequest& served : since_submit) {
    if (served.page == "asyncquery" || served.page == "asynccheck") {
      status = served.status;
    }
  }
  return status;
}

}  // namespace bek::cli
