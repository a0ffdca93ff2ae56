#include "http/backend_health.h"

#include <algorithm>
#include <utility>

namespace bek {

namespace {

// A back-off of 0 would let every request probe; a maximum below the start
// would shrink it.
BackendHealthOptions Normalized(BackendHealthOptions options) {
  options.backoff_initial_ms = std::max<uint32_t>(options.backoff_initial_ms, 1);
  options.backoff_max_ms =
      std::max(options.backoff_max_ms, options.backoff_initial_ms);
  return options;
}

}  // namespace

CBackendHealth::CBackendHealth(BackendHealthOptions options, Clock clock,
                               uint64_t seed)
    : options_(Normalized(options)),
      clock_(std::move(clock)),
      jitter_(static_cast<std::minstd_rand::result_type>(seed % 2147483646u) +
              1u) {}

CBackendHealth::TimePoint CBackendHealth::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

CBackendHealth::Admission CBackendHealth::Admit() {
  Admission admission;
  if (!options_.fail_fast || state() != BackendState::kDown) return admission;
  const TimePoint now = Now();
  MutexLock lock(lock_);
  // Looked at again under the lock: a report may have come in between.
  if (state() != BackendState::kDown) return admission;
  if (now >= next_probe_at_ && !probe_in_flight_) {
    probe_in_flight_ = true;
    admission.probe = true;
    admission.probe_number = ++probes_;
    return admission;
  }
  admission.go = false;
  if (now < next_probe_at_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_probe_at_ - now);
    // Rounded up, so that "retry in 0 ms" only ever means a probe is out.
    admission.retry_in_ms = static_cast<uint32_t>(left.count()) +
                            (next_probe_at_ - now > left ? 1 : 0);
  }
  return admission;
}

void CBackendHealth::Report(const Admission& admission, BackendReach reach) {
  if (!admission.go) return;
  // The common cases take no lock: an answer from a back-end already up
  // (whose failure count is 0), and an exchange that learnt nothing.
  if (!admission.probe &&
      (reach == BackendReach::kNoVerdict ||
       (reach == BackendReach::kReached && state() == BackendState::kUp))) {
    return;
  }
  const TimePoint now = Now();
  MutexLock lock(lock_);
  // The probe under way now, not one of an outage that has ended since.
  const bool this_probe = admission.probe && probe_in_flight_ &&
                          admission.probe_number == probes_;
  switch (reach) {
    case BackendReach::kReached:
      backoff_ms_ = 0;
      probe_in_flight_ = false;
      failures_.store(0, std::memory_order_relaxed);
      state_.store(BackendState::kUp, std::memory_order_relaxed);
      return;
    case BackendReach::kUnreachable:
      failures_.fetch_add(1, std::memory_order_relaxed);
      if (state() != BackendState::kDown) {
        // The outage begins: the first back-off.
        backoff_ms_ = options_.backoff_initial_ms;
        probe_in_flight_ = false;
        state_.store(BackendState::kDown, std::memory_order_relaxed);
        ScheduleProbeLocked(now);
      } else if (this_probe) {
        // The probe failed: wait twice as long for the next one.
        probe_in_flight_ = false;
        backoff_ms_ = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{backoff_ms_} * 2,
                               options_.backoff_max_ms));
        ScheduleProbeLocked(now);
      }
      // An exchange admitted before the outage was seen tells nothing new:
      // the back-off stays as it is.
      return;
    case BackendReach::kNoVerdict:
      // An abandoned probe: the next exchange may probe at once.
      if (this_probe) probe_in_flight_ = false;
      return;
  }
}

void CBackendHealth::ScheduleProbeLocked(TimePoint now) {
  // Drawn from [3/4 of the back-off, the back-off].
  const uint32_t spread = backoff_ms_ / 4;
  const uint32_t cut =
      spread == 0 ? 0
                  : static_cast<uint32_t>(jitter_() % (uint64_t{spread} + 1));
  next_probe_at_ = now + std::chrono::milliseconds(backoff_ms_ - cut);
}

}  // namespace bek
