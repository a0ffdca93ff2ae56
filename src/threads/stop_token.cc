#include "threads/stop_token.h"

#include <atomic>

#include "base/mutex.h"
namespace bek {
namespace {

// Everything this file publishes per thread, in one thread-local object: in
// a shared library every thread-local is found through a call, so each
// function below looks it up once and works through the reference.
struct ThreadStops {
  std::stop_token current;
  ExchangeStop exchange[kMaxExchangeStops];
  size_t exchange_count = 0;
};
thread_local ThreadStops thread_stops;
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

std::stop_token CurrentStopToken() { return thread_stops.current; }

ScopedStopToken::ScopedStopToken(std::stop_token token) {
  ThreadStops& stops = thread_stops;
  previous_ = std::move(stops.current);
  stops.current = std::move(token);
}

ScopedStopToken::~ScopedStopToken() {
  thread_stops.current = std::move(previous_);
}

ScopedExchangeStop::ScopedExchangeStop(std::stop_token token,
                                       const char* reason) {
  // A token that can never stop costs the transfer nothing to skip.
  if (!token.stop_possible()) return;
  ThreadStops& stops = thread_stops;
  if (stops.exchange_count == kMaxExchangeStops) return;
  stops.exchange[stops.exchange_count++] = {std::move(token), reason};
  published_ = true;
}

ScopedExchangeStop::~ScopedExchangeStop() {
  if (!published_) return;
  ThreadStops& stops = thread_stops;
  stops.exchange[--stops.exchange_count] = ExchangeStop();
}

size_t CurrentExchangeStops(ExchangeStop (&out)[kMaxExchangeStops]) {
  const ThreadStops& stops = thread_stops;
  for (size_t i = 0; i < stops.exchange_count; ++i) out[i] = stops.exchange[i];
  return stops.exchange_count;
}

size_t CurrentStops(ExchangeStop (&out)[kMaxExchangeStops + 1],
                    const char* thread_reason) {
  const ThreadStops& stops = thread_stops;
  out[0] = {stops.current, thread_reason};
  for (size_t i = 0; i < stops.exchange_count; ++i) {
    out[i + 1] = stops.exchange[i];
  }
  return stops.exchange_count + 1;
}

std::chrono::milliseconds ThreadStopBound() {
  return std::chrono::milliseconds(stop_bound_ms.load());
}

void SetThreadStopBoundForTesting(std::chrono::milliseconds bound) {
  stop_bound_ms.store(bound.count());
}

int AbandonedThreadCount() { return abandoned_threads.load(); }

// The count only rises; an abandoned thread that ends later is not subtracted.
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
  // Wakes every waiter because their limits can differ: a drop from 3 to 2 satisfies a wait for 2
  // but not one for 0.
  running.changed.NotifyAll();
}

int RunningEngineThreadCount() {
  RunningThreads& running = Running();
  MutexLock guard(running.lock);
  return running.count;
}

bool WaitForRunningEngineThreads(int count, std::chrono::milliseconds timeout) {
  RunningThreads& running = Running();
  // One fixed deadline for the whole loop, so wake-ups that leave the count too high do not extend
  // the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(running.lock);
  while (running.count > count &&
         running.changed.WaitUntil(running.lock, deadline)) {
  }
  return running.count <= count;
}

}  // namespace bek
