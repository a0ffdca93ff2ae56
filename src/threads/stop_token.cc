#include "threads/stop_token.h"

#include <atomic>

#include "engine/constants.h"

namespace bek {
namespace {

thread_local std::stop_token current_token;
std::atomic<long long> stop_bound_ms{kThreadStopBoundMs};
std::atomic<int> abandoned_threads{0};

}  // namespace

std::stop_token CurrentStopToken() { return current_token; }

ScopedStopToken::ScopedStopToken(std::stop_token token)
    : previous_(std::move(current_token)) {
  current_token = std::move(token);
}

ScopedStopToken::~ScopedStopToken() { current_token = std::move(previous_); }

std::chrono::milliseconds ThreadStopBound() {
  return std::chrono::milliseconds(stop_bound_ms.load());
}

void SetThreadStopBoundForTesting(std::chrono::milliseconds bound) {
  stop_bound_ms.store(bound.count());
}

int AbandonedThreadCount() { return abandoned_threads.load(); }

void NoteThreadAbandoned() { abandoned_threads.fetch_add(1); }

}  // namespace bek
