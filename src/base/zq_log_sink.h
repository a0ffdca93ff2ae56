// The file sink behind CZQLog: daily files with a size limit per file and a
// bound on how many are kept.
#ifndef BEKOBJ_BASE_ZQ_LOG_SINK_H_
#define BEKOBJ_BASE_ZQ_LOG_SINK_H_

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "base/zq_log_limits.h"

namespace bek {

// Writes to
//   <dir>/<stem>_YYYY-MM-DD.log        the current part of the day (daily),
//   <dir>/<stem>_YYYY-MM-DD.log.N      rolled parts, N = 1 the most recent,
// or, without daily files, to <dir>/<stem>.log and <stem>.log.N. A roll-over
// renames the parts one number up (dropping the one past the limit) and
// starts the current name afresh, so the current file always has the plain
// name. At the start and at every change of day, the files of all but the
// newest max_days days (by the date in their names; the current day is
// always kept) and parts numbered past the limit are deleted.
//
// `truncate` empties the current file when a storage opens it (as at a day
// change); otherwise lines are appended to what is there.
//
// Thread safety: as every spdlog sink, sink_it_ runs under the base sink's
// mutex; filename() takes it too.
class ZQLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the current file. Throws spdlog::spdlog_ex when it cannot.
  ZQLogFileSink(std::string dir, std::string stem, bool daily, bool truncate,
                ZQLogLimits limits);

  // Path of the file being written.
  std::string filename();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // REQUIRES: mutex_ held (or construction).
  std::string CurrentName() const;
  // Throws spdlog::spdlog_ex when the file cannot be opened.
  void OpenCurrent(bool truncate);
  // The same, but a failure leaves the sink closed until `now` + 1 s.
  void ReopenAt(std::time_t now, bool truncate);
  void Close();
  void RollOver();
  void Prune();
  // Sets day_ and the span of time it covers from `now`.
  void SetDay(std::time_t now);
  static ZQLogLimits Checked(ZQLogLimits limits);
  std::time_t Now() const;

  // Constant after construction.
  const std::string dir_;
  const std::string stem_;
  const bool daily_;
  const bool truncate_;
  const ZQLogLimits limits_;

  // Guarded by mutex_.
  spdlog::details::file_helper file_;
  bool open_ = false;         // file_ has an open file
  std::time_t retry_at_ = 0;  // when a closed file_ is tried again
  uint64_t file_bytes_ = 0;   // size of the current file
  std::string day_;           // "YYYY-MM-DD" of the current file (daily)
  std::time_t day_start_ = 0;
  std::time_t next_day_ = 0;
};

}  // namespace bek

#endif  // BEKOBJ_BASE_ZQ_LOG_SINK_H_
