#include "threads/stop_token.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace bek {
namespace {

thread_local std::stop_token current_token;
std::atomic<long long> stop_bound_ms{kThreadStopBoundMs};
std::atomic<int> abandoned_threads{0};

// The running-thread count. Never destroyed: an abandoned thread may still
// leave its mark while the process runs its static destructors.
struct RunningThreads {
  std::mutex lock;
  std::condition_variable changed;
  // Guarded by lock.
  int count = 0;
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
  std::lock_guard<std::mutex> guard(running.lock);
  ++running.count;
}

EngineThreadMark::~EngineThreadMark() {
  RunningThreads& running = Running();
  std::lock_guard<std::mutex> guard(running.lock);
  --running.count;
  running.changed.notify_all();
}

int RunningEngineThreadCount() {
  RunningThreads& running = Running();
  std::lock_guard<std::mutex> guard(running.lock);
  return running.count;
}

bool WaitForRunningEngineThreads(int count, std::chrono::milliseconds timeout) {
  RunningThreads& running = Running();
  std::unique_lock<std::mutex> lock(running.lock);
  return running.changed.wait_for(lock, timeout,
                                  [&] { return running.count <= count; });
}

}  // namespace bek
