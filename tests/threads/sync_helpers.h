// Waiting helpers for the concurrency tests: every wait has a generous
// time-out, so a fault fails the test instead of hanging it.
#ifndef BEKOBJ_TESTS_THREADS_SYNC_HELPERS_H_
#define BEKOBJ_TESTS_THREADS_SYNC_HELPERS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "threads/stop_token.h"

namespace bek::testing {

// Long enough for any healthy wait under the sanitizers.
inline constexpr std::chrono::milliseconds kLongWait{20000};
// How long a test watches for something that must not happen.
inline constexpr std::chrono::milliseconds kShortWatch{150};

// A one-shot flag: Set once, waited on by any number of threads.
class Flag {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(lock_);
    return set_;
  }
  bool WaitFor(std::chrono::milliseconds timeout = kLongWait) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A counter that threads wait on to reach a value.
class Counter {
 public:
  int Add(int n = 1) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ += n;
    cv_.notify_all();
    return value_;
  }
  int Get() {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }
  bool WaitFor(int at_least, std::chrono::milliseconds timeout = kLongWait) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, timeout, [&] { return value_ >= at_least; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Called on an engine thread: blocks until that thread is asked to stop.
// False when it never is within `timeout`, or the caller has no engine token.
inline bool WaitForOwnStop(std::chrono::milliseconds timeout = kLongWait) {
  std::stop_token token = CurrentStopToken();
  if (!token.stop_possible()) return false;
  std::mutex lock;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> held(lock);
  cv.wait_for(held, token, timeout, [] { return false; });
  return token.stop_requested();
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_THREADS_SYNC_HELPERS_H_
