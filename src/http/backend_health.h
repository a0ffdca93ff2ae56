// What the engine knows about whether its back-end can be reached, and the
// back-off that keeps a dead back-end from costing each request a connect
// time-out.
//
// One record per connection (host and port as given to BEKConnect): every
// exchange with that back-end asks it first (Admit) and tells it afterwards
// what the exchange found (Report). While the back-end is down, exchanges are
// refused at once, except one probe at a time, let through when the back-off
// has run out. The back-off starts at backoff_initial_ms and doubles with each
// failed probe up to backoff_max_ms; each wait is drawn from the last quarter
// below its value (jitter), so that engines started together do not probe in
// step. The first exchange that reaches the server marks it up and ends the
// back-off.
#ifndef BEKOBJ_HTTP_BACKEND_HEALTH_H_
#define BEKOBJ_HTTP_BACKEND_HEALTH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "base/backend_state.h"
#include "base/mutex.h"

namespace bek {

struct BackendHealthOptions {
  // False: nothing is ever refused; the record only follows the state.
  bool fail_fast = true;
  uint32_t backoff_initial_ms = 1000;
  uint32_t backoff_max_ms = 30000;
};

// What one exchange found out about its back-end.
enum class BackendReach : uint8_t {
  // Nothing either way: no attempt was made, or it was abandoned (a stop, a
  // withdrawn request) before it knew.
  kNoVerdict,
  // The server answered something: any HTTP status, a slow or broken-off
  // answer once its first byte had arrived, an answer that is not HTTP.
  kReached,
  // The server could not be reached: connection refused, connect time-out,
  // name not resolved, connection reset or closed before any byte of an
  // answer.
  kUnreachable,
};

// Made per connection by the request manager and shared through the
// connection's settings with every command that runs under them, the poll
// manager's included. Any thread.
//
// Locking: lock_ guards the back-off fields; nothing is taken under it and
// nothing is called under it but the clock. state_ and failures_ are written
// under lock_ and may be read without it (state(), consecutive_failures()),
// each alone: a reader may see the state of one moment and the count of the
// next.
class CBackendHealth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` null: std::chrono::steady_clock::now. `seed` drives the jitter.
  explicit CBackendHealth(BackendHealthOptions options, Clock clock = nullptr,
                          uint64_t seed = 0);
  CBackendHealth(const CBackendHealth&) = delete;
  CBackendHealth& operator=(const CBackendHealth&) = delete;

  // The answer to an exchange that is about to reach for the server.
  struct Admission {
    // False: answer the request at once, without an attempt.
    bool go = true;
    // Let through as the one probe of a back-off; hand it back to Report.
    bool probe = false;
    // Which probe it is: a probe of an earlier outage that reports late is
    // told apart from the one under way now.
    uint64_t probe_number = 0;
    // For a refused exchange: how long until the next probe may go (0 when
    // its time has come but another probe is under way).
    uint32_t retry_in_ms = 0;
  };
  Admission Admit() EXCLUDES(lock_);

  // What an exchange that Admit let through found. `admission` is what
  // Admit answered it.
  void Report(const Admission& admission, BackendReach reach) EXCLUDES(lock_);

  // Without a lock; for statistics and tests.
  BackendState state() const { return state_.load(std::memory_order_relaxed); }
  // Failures to reach the server since it was last reached.
  uint32_t consecutive_failures() const {
    return failures_.load(std::memory_order_relaxed);
  }
  const BackendHealthOptions& options() const { return options_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint Now() const;
  // Sets next_probe_at_ from backoff_ms_ with jitter. REQUIRES: lock_.
  void ScheduleProbeLocked(TimePoint now) REQUIRES(lock_);

  // Constant after construction.
  const BackendHealthOptions options_;
  const Clock clock_;

  std::atomic<BackendState> state_{BackendState::kUnknown};
  std::atomic<uint32_t> failures_{0};

  Mutex lock_;
  // The back-off now in force, before jitter; 0 while not down.
  uint32_t backoff_ms_ GUARDED_BY(lock_) = 0;
  TimePoint next_probe_at_ GUARDED_BY(lock_);
  bool probe_in_flight_ GUARDED_BY(lock_) = false;
  // The number of the last probe let through.
  uint64_t probes_ GUARDED_BY(lock_) = 0;
  std::minstd_rand jitter_ GUARDED_BY(lock_);
};

}  // namespace bek

#endif  // BEKOBJ_HTTP_BACKEND_HEALTH_H_
