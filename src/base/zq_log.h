// The engine's diagnostic log.
#ifndef BEKOBJ_BASE_ZQ_LOG_H_
#define BEKOBJ_BASE_ZQ_LOG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/zq_log_limits.h"

namespace spdlog {
class logger;
}

namespace bek {

// Levels of the engine's lines (see "Levels" below).
inline constexpr int32_t kLogLevelHttp = 64;
inline constexpr int32_t kLogLevelAsync = 256;
// The line that opens the log at start-up (where the log is kept).
inline constexpr int32_t kLogLevelStart = 0;

// Writes diagnostic lines to daily files through a private spdlog logger. The
// logger is never registered in spdlog's global registry, so a host that uses
// spdlog itself is not disturbed and cannot disturb us.
//
// Files. storage(dir, prefix, name, daily, truncate) writes to
//   dir/<prefix><name>_YYYY-MM-DD.log   when `daily` is true (a new file at
//                                       local midnight),
//   dir/<prefix><name>.log              when `daily` is false.
// `truncate` empties the file when it is opened; otherwise lines are appended.
// The engine calls storage("<library dir>/Log", "ZQ", "BEKObj", true, false),
// which gives Log/ZQBEKObj_YYYY-MM-DD.log.
//
// Bounds. A file is rolled over at a size limit: the parts of a day are
// <name>_YYYY-MM-DD.log (being written) and <name>_YYYY-MM-DD.log.1, .2, ...
// (older, 1 the most recent), up to a number of parts per day; only the
// newest days are kept. See base/zq_log_limits.h for the defaults and
// base/zq_log_sink.h for the details.
//
// Lines. "YYYY-MM-DD HH:MM:SS.mmm [<thread id>] [<level>] <text>", one per
// Write, flushed at once (a line is one short write; readers see it right
// away). No level is filtered. In <text>, every control byte (below 0x20,
// and 0x7F) is written as \xHH and a backslash as \\, so no logged value
// can end its line or start one that looks like the log's own.
//
// Levels. A line is written as `log(level).Write(format, ...)`. The level is
// kept per thread until the same thread's next Write consumes it, so lines of
// threads logging at once keep their own levels. A Write without a level
// selected since the previous Write on the thread is written with level 0.
//
// Failures. The log never throws and never stops the engine: before storage
// succeeded, after it failed (a directory that cannot be created or a file
// that cannot be opened), or when a line cannot be formatted, Write does
// nothing. Nothing is ever written to stdout or stderr.
//
// Safe to call from any thread. One object lives for the whole process
// (TheLog()); tests may make their own.
class CZQLog {
 public:
  CZQLog();
  virtual ~CZQLog();
  CZQLog(const CZQLog&) = delete;
  CZQLog& operator=(const CZQLog&) = delete;

  // Creates `dir` (with its parents) when it is missing and opens the log
  // file there. Replaces any earlier storage. False when the directory or the
  // file cannot be made; the log then writes nothing until a later storage
  // succeeds.
  bool storage(const std::string& dir, const std::string& prefix,
               const std::string& name, bool daily, bool truncate);

  // Bounds for the files opened by later storage calls (the current one
  // keeps its own). For tests; the defaults suit the engine.
  void SetLimits(ZQLogLimits limits) EXCLUDES(storage_lock_);

  // Selects the level of this thread's next Write; returns *this.
  CZQLog& operator()(int32_t level);

  // Formats printf-style (any length) and writes one line at the selected
  // level.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Path of the file being written, "" when none. For tests.
  std::string CurrentFile() const;

 private:
  struct Storage;

  std::shared_ptr<Storage> CurrentStorage() const EXCLUDES(storage_lock_);

  // Guarded by storage_lock_. Write copies the pointer under the lock and
  // writes outside it (the sink has its own lock), so a storage running on
  // another thread never frees a logger in use. Nothing is taken under it.
  mutable Mutex storage_lock_;
  std::shared_ptr<Storage> storage_ GUARDED_BY(storage_lock_);
  ZQLogLimits limits_ GUARDED_BY(storage_lock_);
};

// The process-wide log object. It is created on first use and never
// destroyed: an engine thread that outlives its stop bound may still log while
// the process exits, and every line is already flushed, so nothing is lost.
CZQLog& TheLog();

}  // namespace bek

#endif  // BEKOBJ_BASE_ZQ_LOG_H_
