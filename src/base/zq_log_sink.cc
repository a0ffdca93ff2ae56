/*
 * Writes formatted log lines to one open file and bounds what stays on disk by size, by parts per
 * day and by number of days. For each line, sink_it_ first settles which day's file is open, then
 * whether the line still fits, and only then writes. The day boundaries, the open flag and the
 * byte count carry over from line to line and are refreshed when a file is opened or the day
 * changes. Old files are removed at construction and at a day change, while a rollover discards
 * the oldest part by renaming over it.
 */
#include "base/zq_log_sink.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bek {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".log";
constexpr size_t kDateLength = 10;  // "YYYY-MM-DD"

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

bool IsDate(std::string_view text) {
  return text.size() == kDateLength && IsDigits(text.substr(0, 4)) &&
         text[4] == '-' && IsDigits(text.substr(5, 2)) && text[7] == '-' &&
         IsDigits(text.substr(8, 2));
}

// The part number of "<head>.log" (0) or "<head>.log.N" (N), or -1 when
// `name` is neither. A number too long to matter counts as very large.
long PartOf(std::string_view name, std::string_view head) {
  // substr clamps to the text's length, so a name shorter than `head` compares unequal instead of
  // throwing.
  if (name.substr(0, head.size()) != head) return -1;
  name.remove_prefix(head.size());
  if (name.substr(0, kExtension.size()) != kExtension) return -1;
  name.remove_prefix(kExtension.size());
  if (name.empty()) return 0;
  if (name.front() != '.' || !IsDigits(name.substr(1))) return -1;
  // The size includes the dot: ".123456789" (10) is still converted, and its nine digits fit a
  // 32-bit long.
  if (name.size() > 10) return 1L << 30;
  return std::stol(std::string(name.substr(1)));
}

}  // namespace

ZQLogFileSink::ZQLogFileSink(std::string dir, std::string stem, bool daily,
                             bool truncate, ZQLogLimits limits)
    : dir_(std::move(dir)),
      stem_(std::move(stem)),
      daily_(daily),
      truncate_(truncate),
      limits_(Checked(std::move(limits))) {
  // The day must be set before the file is opened, because CurrentName builds the name from day_.
  // An open that fails here throws out of the constructor.
  if (daily_) SetDay(Now());
  OpenCurrent(truncate_);
  Prune();
}

ZQLogLimits ZQLogFileSink::Checked(ZQLogLimits limits) {
  limits.max_file_bytes = std::max<uint64_t>(limits.max_file_bytes, 1);
  // With 0 parts, Prune would delete even the file being written, whose part number is 0.
  limits.max_parts_per_day = std::max(limits.max_parts_per_day, 1);
  limits.max_days = std::max(limits.max_days, 1);
  return limits;
}

std::string ZQLogFileSink::filename() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.filename();
}

void ZQLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::time_t now = Now();
  // A clock set back also starts a new day's file.
  if (daily_ && (now >= next_day_ || now < day_start_)) {
    Close();
    SetDay(now);
    ReopenAt(now, truncate_);
    Prune();
  }
  // A file that could not be opened is tried again at most once a second
  // (an open that fails retries and sleeps inside spdlog); lines meanwhile
  // are dropped.
  if (!open_ && now >= retry_at_) ReopenAt(now, false);
  if (!open_) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // The size includes the line ending the formatter adds. With a limit of 100 and 90 bytes in the
  // file, a 10-byte line still fits (100) and a 20-byte line rolls over (110). An empty file never
  // rolls.
  if (file_bytes_ > 0 &&
      file_bytes_ + formatted.size() > limits_.max_file_bytes) {
    RollOver();
  }
  file_.write(formatted);
  file_bytes_ += formatted.size();
}

void ZQLogFileSink::flush_() {
  if (open_) file_.flush();
}

std::string ZQLogFileSink::CurrentName() const {
  std::string name = stem_;
  if (daily_) name += "_" + day_;
  name += kExtension;
  return (fs::path(dir_) / name).string();
}

void ZQLogFileSink::OpenCurrent(bool truncate) {
  file_.open(CurrentName(), truncate);
  // Reached only when open did not throw, so a failed open leaves open_ as Close set it: false.
  open_ = true;
  // An appended file starts with its existing size, so earlier content counts towards the limit.
  file_bytes_ = file_.size();
}

void ZQLogFileSink::ReopenAt(std::time_t now, bool truncate) {
  try {
    OpenCurrent(truncate);
  } catch (const spdlog::spdlog_ex&) {
    retry_at_ = now + 1;
  }
}

void ZQLogFileSink::Close() {
  file_.close();
  open_ = false;
}

void ZQLogFileSink::RollOver() {
  const std::string current = CurrentName();
  Close();
  // Renaming from the oldest end: part N-2 overwrites the oldest kept part,
  // and so on down to the current file, which becomes part 1.
  std::error_code ignored;
  // With 5 parts: .3 becomes .4, .2 becomes .3, .1 becomes .2, and the current file becomes .1. A
  // missing part only makes its own rename fail, which is ignored. With 1 part nothing is renamed
  // and the reopen empties the file.
  for (int n = limits_.max_parts_per_day - 1; n >= 1; --n) {
    const std::string from =
        n == 1 ? current : current + "." + std::to_string(n - 1);
    fs::rename(from, current + "." + std::to_string(n), ignored);
  }
  ReopenAt(Now(), /*truncate=*/true);
}

void ZQLogFileSink::Prune() {
  struct Found {
    fs::path path;
    std::string day;  // "" without daily files
    long part;
  };
  std::vector<Found> found;
  std::set<std::string, std::greater<>> days;
  std::error_code error;
  for (fs::directory_iterator it(dir_, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (daily_) {
      const std::string_view view(name);
      const std::string_view head = std::string_view(stem_);
      if (view.size() < head.size() + 1 + kDateLength ||
          view.substr(0, head.size()) != head || view[head.size()] != '_') {
        continue;
      }
      const std::string_view day = view.substr(head.size() + 1, kDateLength);
      if (!IsDate(day)) continue;
      // The head passed here includes the date, so what remains must be the extension and an
      // optional part number.
      const long part =
          PartOf(view, view.substr(0, head.size() + 1 + kDateLength));
      if (part < 0) continue;
      found.push_back({it->path(), std::string(day), part});
      days.insert(std::string(day));
    } else {
      const long part = PartOf(name, stem_);
      if (part < 0) continue;
      found.push_back({it->path(), std::string(), part});
    }
  }
  std::set<std::string> kept_days;
  if (daily_) {
    // The current day goes in first, so it is kept even if the clock was set back and later-dated
    // files exist. With max_days 2 on 05-03, files of 05-03 and 05-02 stay and 05-01 goes.
    kept_days.insert(day_);
    for (const std::string& day : days) {
      if (static_cast<int>(kept_days.size()) >= limits_.max_days) break;
      kept_days.insert(day);
    }
  }
  // Removal waits until the scan has ended, so the directory does not change under the iterator.
  for (const Found& file : found) {
    const bool day_gone = daily_ && kept_days.count(file.day) == 0;
    if (day_gone || file.part >= limits_.max_parts_per_day) {
      std::error_code ignored;
      fs::remove(file.path, ignored);
    }
  }
}

void ZQLogFileSink::SetDay(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday);
  day_ = text;
  std::tm start = local;
  start.tm_hour = 0;
  start.tm_min = 0;
  start.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies at midnight, which may differ from
  // `now`.
  start.tm_isdst = -1;
  day_start_ = std::mktime(&start);
  std::tm next = local;
  // mktime normalises an overflowing day, so January 32 becomes February 1. Going through the
  // calendar rather than adding 86400 seconds also suits days of 23 or 25 hours.
  next.tm_mday += 1;
  next.tm_hour = 0;
  next.tm_min = 0;
  next.tm_sec = 0;
  next.tm_isdst = -1;
  next_day_ = std::mktime(&next);
}

std::time_t ZQLogFileSink::Now() const {
  return limits_.clock ? limits_.clock() : std::time(nullptr);
}

}  // namespace bek
