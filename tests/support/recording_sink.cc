/*
 * Stores a copy of each delivered result under one mutex, wakes the waiters, then runs an optional
 * hook. Readers get copies of the stored list, so they can inspect it while more results arrive.
 */
#include "support/recording_sink.h"

namespace bek::testing {

void RecordingSink::OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                             unsigned char* data, int32_t& length) {
  DeliveredResult r;
  r.cmd = cmd;
  r.cookie = cookie;
  r.result = result;
  r.has_data = data != nullptr;
  r.length = length;
  if (data != nullptr && length > 0) {
    r.data.assign(reinterpret_cast<const char*>(data),
                  static_cast<size_t>(length));
  }
  // The hook is copied under the lock but runs after its release, so it can call Count() or
  // Results() without deadlocking on the non-recursive mutex.
  std::function<void(const DeliveredResult&)> hook;
  {
    std::lock_guard<std::mutex> lock(lock_);
    results_.push_back(r);
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) hook(r);
}

bool RecordingSink::WaitForResults(size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout,
                           [&] { return results_.size() >= count; });
}

std::vector<DeliveredResult> RecordingSink::Results() const {
  std::lock_guard<std::mutex> lock(lock_);
  return results_;
}

size_t RecordingSink::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return results_.size();
}

void RecordingSink::SetOnResult(
    std::function<void(const DeliveredResult&)> hook) {
  std::lock_guard<std::mutex> lock(lock_);
  hook_ = std::move(hook);
}

}  // namespace bek::testing
