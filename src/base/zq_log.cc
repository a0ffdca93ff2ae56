#include "base/zq_log.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/zq_log_sink.h"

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

// Rewrites every control byte (below 0x20, and 0x7F) of `text` as \xHH and
// every backslash as \\, so that a value cannot break the line or start a
// forged one, and an escape in the log always means one byte of the value.
// Texts with nothing to escape, nearly all of them, are left as they are.
void EscapeControls(std::string& text) {
  const auto needs_escape = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
  };
  if (std::none_of(text.begin(), text.end(), needs_escape)) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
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

CZQLog::CZQLog() = default;

CZQLog::~CZQLog() = default;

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
  MutexLock lock(storage_lock_);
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
    EscapeControls(text);
    storage->logger->info("[{}] {}", level, std::string_view(text));
  } catch (...) {
    // The logger routes its own errors to the handler set above; this only
    // catches what escapes it (memory).
  }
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
  static CZQLog* const log = new CZQLog();
  return *log;
}

}  // namespace bek
