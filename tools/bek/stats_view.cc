/*
 * Turns one statistics reading into text in a single pass: request totals and results by code,
 * then a row per active command, then current load, cache and back-end state. StatisticsTable owns
 * the growing string, and Append adds each formatted piece to its end, so the order of the calls
 * is the layout.
 */
#include "stats_view.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "result_view.h"

namespace bek::cli {
namespace {

// The result code's name as bek prints it elsewhere; a code the engine does
// not define is "other" in this table.
std::string_view ResultName(int code) {
  const std::string_view name = ResultCodeName(code);
  return name == "Unknown" ? std::string_view("other") : name;
}

// Declared apart from its definition because GCC does not take the attribute on a definition; it
// has the compiler check arguments from the third on against the format.
void Append(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length: at 300, only the 255 bytes that fit before the
  // terminator are appended. A negative return, an encoding error, adds nothing.
  if (n > 0)
    out.append(line,
               static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

}  // namespace

std::string StatisticsTable(const statistics::StatisticsReading& r) {
  std::string out;
  Append(out, "requests   queued %" PRIu64 ", synchronous %" PRIu64 "\n",
         r.queued, r.synchronous);
  out += "results   ";
  for (const auto& [code, n] : r.results) {
    const std::string_view name = ResultName(code);
    // The precision bounds the read, since a string_view need not end in a zero byte.
    Append(out, " %.*s(%d) %" PRIu64, static_cast<int>(name.size()),
           name.data(), code, n);
  }
  out += "\n\n";
  out +=
      "command    count  exchanges    p50 ms    p95 ms    p99 ms    max ms\n";
  bool any = false;
  for (const statistics::CommandReading& c : r.commands) {
    // A command with exchanges but a zero count still gets its row.
    if (c.count == 0 && c.exchanges == 0) continue;
    any = true;
    char name[16];
    std::snprintf(name, sizeof name, "%d", c.cmd);
    // These widths match the heading above, so change both together.
    Append(out, "%-7s %8" PRIu64 " %10" PRIu64 " %9.1f %9.1f %9.1f %9.1f\n",
           c.cmd == 0 ? "other" : name, c.count, c.exchanges, c.p50_ms,
           c.p95_ms, c.p99_ms, c.max_ms);
  }
  if (!any) out += "(none yet)\n";
  out += "\n";
  Append(out,
         "now        queued %" PRId64 ", in flight %" PRId64 ", listed %" PRId64
         ", async queries %" PRId64 "\n",
         r.queue_depth, r.in_flight, r.listed_tasks, r.async_queries);
  Append(out,
         "cache      tables %" PRId64 ", hits %" PRIu64 ", misses %" PRIu64
         ", evictions %" PRIu64 "\n",
         r.cache_tables, r.cache_hits, r.cache_misses, r.cache_evictions);
  Append(out, "back-end   %s, %" PRIu64 " failures in a row\n",
         r.backend_state.c_str(), r.consecutive_failures);
  return out;
}

}  // namespace bek::cli
