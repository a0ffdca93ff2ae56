#include "threads/stop_token.h"

#include <atomic>

#include "base/mutex.h"
namespace bek {
namespace {

thread_local std::stop_token current_token;
thread_local ExchangeStop exchange_stops[kMaxExchangeStops];
thread_local size_t exchange_stop_count = 0;
std::atomic<long long> stop_bound_ms{kThreadStopBoundMs};
std::atomic<int> abandoned_threads{0};

// The running-thread count. Never destroyed: an abandoned thread may still
// leave its mark while the process runs its static destructors.
struct RunningThreads {
  Mutex lock;
  CondVar changed;
  int count GUARDED_BY(lock) = 0;
};

RunningThreads& Running() {
  static RunningThreads* running = new RunningThreads();
  return *running;
}

}  // namespace

std::stop_token CurrentStopToken() { return current_token; }

ScopedStopToken::ScopedStopToken(std::stop_token token)
    : previous_(std::move(current_token)) {
  current_token = std::move(token);
}

ScopedStopToken::~ScopedStopToken() { current_token = std::move(previous_); }

ScopedExchangeStop::ScopedExchangeStop(std::stop_token token,
                                       const char* reason) {
  // A token that can never stop costs the transfer nothing to skip.
  if (!token.stop_possible() || exchange_stop_count == kMaxExchangeStops) {
    return;
  }
  exchange_stops[exchange_stop_count++] = {std::move(token), reason};
  published_ = true;
}

ScopedExchangeStop::~ScopedExchangeStop() {
  if (!published_) return;
  exchange_stops[--exchange_stop_count] = ExchangeStop();
}

size_t CurrentExchangeStops(ExchangeStop (&out)[kMaxExchangeStops]) {
  for (size_t i = 0; i < exchange_stop_count; ++i) out[i] = exchange_stops[i];
  return exchange_stop_count;
}

std::chrono::milliseconds ThreadStopBound() {
  return std::chrono::milliseconds(stop_bound_ms.load());
}

void SetThreadStopBoundForTesting(std::chrono::milliseconds bound) {
  stop_bound_ms.store(bound.count());
}

int AbandonedThreadCount() { return abandoned_threads.load(); }

void NoteThreadAbandoned() { abandoned_threads.fetch_add(1); }

EngineThreadMark::EngineThreadMark() {
  RunningThreads& running = Running();
  MutexLock guard(running.lock);
  ++running.count;
}

EngineThreadMark::~EngineThreadMark() {
  RunningThreads& running = Running();
  MutexLock guard(running.lock);
  --running.count;
  running.changed.NotifyAll();
}

int RunningEngineThreadCount() {
  RunningThreads& running = Running();
  MutexLock guard(running.lock);
  return running.count;
}

bool WaitForRunningEngineThreads(int count, std::chrono::milliseconds timeout) {
  RunningThreads& running = Running();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(running.lock);
  while (running.count > count &&
         running.changed.WaitUntil(running.lock, deadline)) {
  }
  return running.count <= count;
}

}  // namespace bek
