#include "base/zq_log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/byte_scan.h"
#include "base/thread_name.h"
#include "base/zq_log_format.h"
#include "base/zq_log_sink.h"

namespace bek {
namespace {

// The level selected by the last operator() on this thread and not yet
// consumed by a Write. Per thread, so that concurrent loggers cannot swap
// each other's levels between the two calls.
//
// Kept together with the thread's id for the log lines, so that a Write
// looks up one thread-local block, not two.
struct ThreadState {
  int32_t pending_level = 0;
  size_t thread_id = 0;  // spdlog's id of the thread; 0 until first asked
};
thread_local ThreadState this_thread;

size_t ThreadId(ThreadState& state) {
  if (state.thread_id == 0) state.thread_id = spdlog::details::os::thread_id();
  return state.thread_id;
}

// Writes `format` formatted with `args` into `out`, however long the text.
// The first pass goes into a stack buffer; only longer lines are formatted
// again, straight into `out` at its final size. False on a format error or
// when memory runs out.
bool FormatLine(std::string& out, const char* format, va_list args) {
  char small[512];
  va_list second_pass;
  va_copy(second_pass, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  bool ok = needed >= 0;
  if (ok && static_cast<size_t>(needed) < sizeof small) {
    try {
      out.assign(small, static_cast<size_t>(needed));
    } catch (...) {
      ok = false;
    }
  } else if (ok) {
    try {
      out.resize(static_cast<size_t>(needed) + 1);
      const int written = std::vsnprintf(
          out.data(), static_cast<size_t>(needed) + 1, format, second_pass);
      ok = written == needed;
      out.resize(static_cast<size_t>(needed));
    } catch (...) {
      ok = false;
    }
  }
  va_end(second_pass);
  return ok;
}

// Rewrites every control byte (below 0x20, and 0x7F) of `text` as \xHH and
// every backslash as \\, so that a value cannot break the line or start a
// forged one, and an escape in the log always means one byte of the value.
// Texts with nothing to escape, nearly all of them, are left as they are.
void EscapeControls(std::string& text) {
  const auto needs_escape = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
  };
  // Most texts have nothing to escape: they are passed over a word at a
  // time, with a look at single bytes only in a word that may hold one.
  using namespace byte_scan;
  const size_t first = FindFirst(
      text, 0,
      [](uint64_t word) {
        return HasLess(word, 0x20) | HasByte(word, 0x7F) | HasByte(word, '\\');
      },
      [&](unsigned char c) { return needs_escape(static_cast<char>(c)); });
  if (first == text.size()) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size() + 16);
  escaped.append(text, 0, first);
  for (char c : std::string_view(text).substr(first)) {
    if (!needs_escape(c)) {
      escaped.push_back(c);
    } else if (c == '\\') {
      escaped.append("\\\\");
    } else {
      const auto byte = static_cast<unsigned char>(c);
      escaped.append("\\x");
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0x0F]);
    }
  }
  text.swap(escaped);
}

}  // namespace

// One opened log file and the private logger writing to it. Immutable once
// made; shared by the Writes in flight when storage replaces it.
struct CZQLog::Storage {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ZQLogFileSink> sink;

  std::string File() const { return sink->filename(); }
};

// One line as its Write made it: its level, its text (escaped), and the
// moment and thread of the Write. "[<level>] " is put in front of the text
// when the line is written, on the writing thread.
struct CZQLog::Queued {
  spdlog::log_clock::time_point time;
  size_t thread_id = 0;
  int32_t level = 0;
  std::string text;
};

namespace {

// Most room the sink's text keeps between batches.
constexpr size_t kMaxKeptPayload = 16 * 1024;

// True for the per-request lines, which may wait in the queue.
bool MayWait(int32_t level) { return level > 0 && level <= kLogLevelHttp; }

}  // namespace

CZQLog::CZQLog() = default;

CZQLog::~CZQLog() {
  StopWriter();
  WriteQueued(nullptr);
}

bool CZQLog::storage(const std::string& dir, const std::string& prefix,
                     const std::string& name, bool daily, bool truncate) {
  std::shared_ptr<Storage> made;
  ZQLogLimits limits;
  {
    MutexLock lock(storage_lock_);
    limits = limits_;
  }
  try {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!dir.empty()) {
      fs::create_directories(dir, error);
      if (!error && fs::is_directory(dir, error) && !error) {
        auto storage = std::make_shared<Storage>();
        storage->sink = std::make_shared<ZQLogFileSink>(
            dir, prefix + name, daily, truncate, std::move(limits));
        // Constructed directly: the logger stays out of spdlog's registry.
        storage->logger =
            std::make_shared<spdlog::logger>("BEKObj", storage->sink);
        // Lines shaped by kZQLinePattern.
        storage->logger->set_formatter(std::make_unique<ZQLineFormatter>());
        storage->logger->set_level(spdlog::level::trace);
        storage->logger->flush_on(spdlog::level::trace);
        // spdlog reports its own write failures on stderr by default; the
        // engine writes nowhere but its log.
        storage->logger->set_error_handler([](const std::string&) {});
        made = std::move(storage);
      }
    }
  } catch (...) {
    // spdlog throws when the file cannot be opened; the log stays off.
    made.reset();
  }
  // Lines written before this call belong to the old file.
  WriteQueued(nullptr);
  MutexLock lock(storage_lock_);
  storage_ = made;
  has_storage_.store(made != nullptr, std::memory_order_release);
  return made != nullptr;
}

CZQLog& CZQLog::operator()(int32_t level) {
  this_thread.pending_level = level;
  return *this;
}

void CZQLog::Write(const char* format, ...) {
  ThreadState& state = this_thread;
  const int32_t level = std::exchange(state.pending_level, 0);
  if (format == nullptr) return;
  if (!has_storage_.load(std::memory_order_acquire)) return;
  Queued line;
  line.time = spdlog::log_clock::now();
  line.thread_id = ThreadId(state);
  line.level = level;
  va_list args;
  va_start(args, format);
  const bool formatted = FormatLine(line.text, format, args);
  va_end(args);
  if (!formatted) return;
  Submit(std::move(line));
}

void CZQLog::WriteText(std::string&& text) {
  ThreadState& state = this_thread;
  const int32_t level = std::exchange(state.pending_level, 0);
  if (!has_storage_.load(std::memory_order_acquire)) return;
  Queued line;
  line.time = spdlog::log_clock::now();
  line.thread_id = ThreadId(state);
  line.level = level;
  line.text = std::move(text);
  Submit(std::move(line));
}

void CZQLog::Submit(Queued&& line) {
  try {
    EscapeControls(line.text);
  } catch (...) {
    return;  // memory
  }
  if (MayWait(line.level)) {
    bool wake = false;
    bool full = false;
    {
      MutexLock lock(queue_lock_);
      if (interval_.count() > 0 && queued_.size() < kMaxQueuedLines) {
        try {
          queued_.push_back(std::move(line));
        } catch (...) {
          return;  // memory
        }
        wake = writer_idle_;
        writer_idle_ = false;
        full = queued_.size() >= kMaxQueuedLines;
        if (!full) {
          if (wake) writer_wake_.NotifyOne();
          return;
        }
      }
    }
    // Full: this Write writes the queue (its own line is its last entry, or
    // follows it when it found no room).
    if (full) {
      WriteQueued(nullptr);
      return;
    }
  }
  WriteQueued(&line);
}

void CZQLog::WriteQueued(const Queued* also) {
  MutexLock write(write_lock_);
  std::vector<Queued> lines = std::move(spare_);
  lines.clear();
  {
    MutexLock lock(queue_lock_);
    lines.swap(queued_);
  }
  // Whatever happens below, the emptied vector is kept for the next batch.
  struct KeepSpare {
    std::vector<Queued>& lines;
    std::vector<Queued>& spare;
    ~KeepSpare() {
      lines.clear();
      spare.swap(lines);
    }
  } keep{lines, spare_};
  if (lines.empty() && also == nullptr) return;
  const std::shared_ptr<Storage> storage = CurrentStorage();
  if (!storage) return;
  // "[<level>] <text>", put together in one buffer kept from batch to batch
  // (taken out of payload_ here and put back at the end).
  std::string payload = std::move(payload_);
  auto write_one = [&](const Queued& line) {
    char level[16];
    const auto printed = std::to_chars(level, level + sizeof level, line.level);
    payload.clear();
    payload.push_back('[');
    payload.append(level, printed.ptr);
    payload.append("] ");
    payload.append(line.text);
    spdlog::details::log_msg msg(line.time, spdlog::source_loc{}, "BEKObj",
                                 spdlog::level::info,
                                 spdlog::string_view_t(payload));
    msg.thread_id = line.thread_id;
    storage->sink->log(msg);
  };
  // The file sink reports its failures by throwing; the log never throws,
  // and a line that cannot be written is lost, as with a flush per line.
  for (const Queued& line : lines) {
    try {
      write_one(line);
    } catch (...) {
    }
  }
  try {
    if (also != nullptr) write_one(*also);
    storage->sink->flush();
  } catch (...) {
  }
  // The room of an unusually long line is not kept.
  if (payload.capacity() <= kMaxKeptPayload) payload_ = std::move(payload);
}

void CZQLog::Flush() { WriteQueued(nullptr); }

void CZQLog::SetFlushInterval(std::chrono::milliseconds interval) {
  if (interval.count() < 0) interval = std::chrono::milliseconds(0);
  std::thread ending;
  {
    MutexLock lock(queue_lock_);
    interval_ = interval;
    if (interval.count() > 0 && !writer_.joinable() && !stopping_) {
      writer_quit_ = false;
      try {
        writer_ = std::thread([this] { WriterLoop(); });
      } catch (...) {
        interval_ = std::chrono::milliseconds(0);  // no thread: write at once
      }
    } else if (interval.count() == 0 && writer_.joinable()) {
      // From here on every Write writes its line itself; the writer ends.
      writer_quit_ = true;
      ending = std::move(writer_);
    }
    writer_wake_.NotifyAll();
  }
  if (ending.joinable()) ending.join();
  WriteQueued(nullptr);
}

void CZQLog::WriterLoop() {
  SetCurrentThreadName("bek-log");
  MutexLock lock(queue_lock_);
  while (!stopping_ && !writer_quit_) {
    if (queued_.empty()) {
      writer_idle_ = true;
      writer_wake_.Wait(queue_lock_);
      writer_idle_ = false;
      continue;
    }
    // Lines that come meanwhile join this batch: one write and one flush
    // for all of them.
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    while (!stopping_ && !writer_quit_ &&
           writer_wake_.WaitUntil(queue_lock_, deadline)) {
    }
    lock.Unlock();
    WriteQueued(nullptr);
    lock.Lock();
  }
}

void CZQLog::StopWriter() {
  {
    MutexLock lock(queue_lock_);
    stopping_ = true;
    interval_ = std::chrono::milliseconds(0);
    writer_wake_.NotifyAll();
  }
  if (writer_.joinable()) writer_.join();
}

void CZQLog::SetLimits(ZQLogLimits limits) {
  MutexLock lock(storage_lock_);
  limits_ = std::move(limits);
}

std::string CZQLog::CurrentFile() const {
  const std::shared_ptr<Storage> storage = CurrentStorage();
  if (!storage) return std::string();
  try {
    return storage->File();
  } catch (...) {
    return std::string();
  }
}

std::shared_ptr<CZQLog::Storage> CZQLog::CurrentStorage() const {
  MutexLock lock(storage_lock_);
  return storage_;
}

CZQLog& TheLog() {
  static CZQLog* const log = [] {
    auto* made = new CZQLog();
    // A host that exits without BEKFiniData still gets its last lines.
    std::atexit([] { TheLog().Flush(); });
    return made;
  }();
  return *log;
}

}  // namespace bek
