#include "engine/zq_log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace bek {
namespace {

// The level selected by the last operator() on this thread and not yet
// consumed by a Write. Per thread, so that concurrent loggers cannot swap
// each other's levels between the two calls.
thread_local int32_t pending_level = 0;

constexpr char kLinePattern[] = "%Y-%m-%d %H:%M:%S.%e [%t] %v";

// Formats `format` with `args` into `out`, however long the text. The first
// pass goes into a stack buffer; only longer lines are formatted again into a
// buffer of the exact size. False on a format error or when memory runs out.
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
      const int written =
          std::vsnprintf(out.data(), out.size(), format, second_pass);
      ok = written == needed;
      out.resize(static_cast<size_t>(needed));
    } catch (...) {
      ok = false;
    }
  }
  va_end(second_pass);
  return ok;
}

}  // namespace

// One opened log file and the private logger writing to it. Immutable once
// made; shared by the Writes in flight when storage replaces it.
struct CZQLog::Storage {
  std::shared_ptr<spdlog::logger> logger;
  // Exactly one of the two is set.
  std::shared_ptr<spdlog::sinks::daily_file_sink_mt> daily_sink;
  std::string fixed_path;

  std::string File() const {
    return daily_sink ? daily_sink->filename() : fixed_path;
  }
};

CZQLog::CZQLog() = default;

CZQLog::~CZQLog() = default;

bool CZQLog::storage(const std::string& dir, const std::string& prefix,
                     const std::string& name, bool f1, bool f2) {
  std::shared_ptr<Storage> made;
  try {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!dir.empty()) {
      fs::create_directories(dir, error);
      if (!error && fs::is_directory(dir, error) && !error) {
        const std::string base =
            (fs::path(dir) / (prefix + name + ".log")).string();
        auto storage = std::make_shared<Storage>();
        std::shared_ptr<spdlog::sinks::sink> sink;
        if (f1) {
          // Rotates at local midnight; max_files 0 keeps every old file.
          storage->daily_sink =
              std::make_shared<spdlog::sinks::daily_file_sink_mt>(base, 0, 0,
                                                                  f2, 0);
          sink = storage->daily_sink;
        } else {
          sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(base, f2);
          storage->fixed_path = base;
        }
        // Constructed directly: the logger stays out of spdlog's registry.
        storage->logger = std::make_shared<spdlog::logger>("BEKObj", sink);
        storage->logger->set_pattern(kLinePattern);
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
  std::lock_guard<std::mutex> lock(storage_lock_);
  storage_ = made;
  return made != nullptr;
}

CZQLog& CZQLog::operator()(int32_t level) {
  pending_level = level;
  return *this;
}

void CZQLog::Write(const char* format, ...) {
  const int32_t level = std::exchange(pending_level, 0);
  if (format == nullptr) return;
  const std::shared_ptr<Storage> storage = CurrentStorage();
  if (!storage) return;
  std::string text;
  va_list args;
  va_start(args, format);
  const bool formatted = FormatLine(text, format, args);
  va_end(args);
  if (!formatted) return;
  try {
    storage->logger->info("[{}] {}", level, std::string_view(text));
  } catch (...) {
    // The logger routes its own errors to the handler set above; this only
    // catches what escapes it (memory).
  }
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
  std::lock_guard<std::mutex> lock(storage_lock_);
  return storage_;
}

CZQLog& TheLog() {
  static CZQLog* const log = new CZQLog();
  return *log;
}

}  // namespace bek
