// The engine's diagnostic log.
#ifndef BEKOBJ_BASE_ZQ_LOG_H_
#define BEKOBJ_BASE_ZQ_LOG_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// How long TheLog() lets a per-request line wait before it is in the file.
inline constexpr int32_t kLogFlushIntervalMs = 20;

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
// Write, stamped with the moment and thread of the Write. No level is
// filtered. By default every line is written and flushed by its Write.
// With a flush interval (SetFlushInterval; TheLog() has one), lines of
// levels 1 to kLogLevelHttp, the per-request lines, are formatted by their
// Write and queued; the log's writer thread writes and flushes them within
// the interval, in their order. A line of any other level is written and
// flushed by its Write at once, after every queued line, and Flush() writes
// what is queued on the calling thread. The queue is bounded: a Write that
// finds it full writes the queue itself, so no line is ever dropped and a
// flood of lines slows its writers down instead of growing memory. A crash
// loses at most the queued lines of one interval. In <text>, every control byte
// (below 0x20, and 0x7F) is written as \xHH and a backslash as \\, so no logged
// value can end its line or start one that looks like the log's own.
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
  // Writes `text` as one line at the selected level, exactly as
  // Write("%s", text) would, without formatting it: the string itself
  // becomes the queued line, so a caller that builds its text once hands
  // it over without a copy.
  void WriteText(std::string&& text);

  // Path of the file being written, "" when none. For tests.
  std::string CurrentFile() const;

  // 0 (the default) writes every line at its Write; a positive interval
  // queues the per-request lines (see "Lines") and starts the writer
  // thread (named "bek-log"). Going back to 0 ends the writer thread (joined
  // here) and writes what is queued; a later positive interval starts a new
  // one. Called by the thread that controls the log (the engine's start and
  // stop), never by two threads at once.
  void SetFlushInterval(std::chrono::milliseconds interval)
      EXCLUDES(queue_lock_, write_lock_);
  // Writes and flushes every queued line on the calling thread; on return
  // each line of a Write that returned before is in the file.
  void Flush() EXCLUDES(queue_lock_, write_lock_);

  // Most lines waiting at once; a Write that finds this many writes them.
  static constexpr size_t kMaxQueuedLines = 4096;

 private:
  struct Storage;
  struct Queued;

  std::shared_ptr<Storage> CurrentStorage() const EXCLUDES(storage_lock_);
  // Queues `line` or writes it at once, by its level (see "Lines").
  void Submit(Queued&& line) EXCLUDES(queue_lock_, write_lock_);
  // Takes every queued line and writes it to the current storage, then
  // `also` (may be null) after them, then flushes.
  void WriteQueued(const Queued* also) EXCLUDES(queue_lock_, write_lock_);
  void WriterLoop() EXCLUDES(queue_lock_);
  void StopWriter() EXCLUDES(queue_lock_);

  // Serialises writing to the files, so that queued lines and lines written
  // at once reach the file in the order of their Writes. Lock order:
  // write_lock_, then queue_lock_; storage_lock_ is a leaf.
  Mutex write_lock_ ACQUIRED_BEFORE(queue_lock_);

  // Guarded by queue_lock_, held only to add or take lines.
  mutable Mutex queue_lock_;
  std::vector<Queued> queued_ GUARDED_BY(queue_lock_);
  // The vector of the batch written last, emptied, swapped in for the next
  // batch so that the queue keeps its capacity from batch to batch.
  std::vector<Queued> spare_ GUARDED_BY(write_lock_);
  // The text handed to the sink for one line, kept so that its room is
  // reused for every line rather than allocated per batch.
  std::string payload_ GUARDED_BY(write_lock_);
  // The flush interval; 0 writes every line at once.
  std::chrono::milliseconds interval_ GUARDED_BY(queue_lock_){0};
  // The writer waits without a deadline (nothing queued): the next Write
  // wakes it. While it waits out an interval, Writes do not wake it.
  bool writer_idle_ GUARDED_BY(queue_lock_) = false;
  bool stopping_ GUARDED_BY(queue_lock_) = false;
  // Tells the writer to end (the interval went back to 0); cleared when a
  // new writer starts.
  bool writer_quit_ GUARDED_BY(queue_lock_) = false;
  CondVar writer_wake_;
  // Started by a SetFlushInterval with a positive interval, joined by one
  // back to 0 or by StopWriter (destruction). Touched by the controlling
  // thread only.
  std::thread writer_;

  // Guarded by storage_lock_. Write copies the pointer under the lock and
  // writes outside it (the sink has its own lock), so a storage running on
  // another thread never frees a logger in use. Nothing is taken under it.
  mutable Mutex storage_lock_;
  std::shared_ptr<Storage> storage_ GUARDED_BY(storage_lock_);
  // Whether storage_ is set, for a Write to return early without the lock;
  // written with storage_.
  std::atomic<bool> has_storage_{false};
  ZQLogLimits limits_ GUARDED_BY(storage_lock_);
};

// The process-wide log object. It is created on first use, without a flush
// interval, and never destroyed: an engine thread that outlives its stop
// bound may still log while the process exits. BEKInitData gives it the
// interval kLogFlushIntervalMs (and so its writer thread) once the log is
// open; BEKFiniData takes the interval back to 0, which flushes it and ends
// the writer thread. The process's exit flushes it too (std::atexit).
CZQLog& TheLog();

}  // namespace bek

#endif  // BEKOBJ_BASE_ZQ_LOG_H_
