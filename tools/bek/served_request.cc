/*
 * Works out where a query stands from the requests served since it was submitted: a single pass
 * keeps the status of the latest asyncquery or asynccheck, and AsyncStateText also counts both
 * pages to choose its wording.
 */
#include "served_request.h"

namespace bek::cli {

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
  // Two checks ending in "0010" give "pending, polled 2 times; next poll within 5 s". An empty
  // last status is shown as "?".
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
