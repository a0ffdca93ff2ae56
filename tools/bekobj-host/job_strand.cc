#include "job_strand.h"

#include <utility>

namespace bek::host {

bool JobStrand::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (scheduled_) return true;
    scheduled_ = true;
  }
  if (pool_->Submit([self = shared_from_this()] { self->RunTurn(); })) {
    return true;
  }
  // Stopping: nothing queued here will run.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(jobs_);
  scheduled_ = false;
  return false;
}

void JobStrand::RunTurn() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
      scheduled_ = false;
      return;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // A job reports its own failures.
  try {
    job();
  } catch (...) {
  }
  job = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
      scheduled_ = false;
      return;
    }
  }
  // The next job waits behind the turns of the other clients.
  if (pool_->Submit([self = shared_from_this()] { self->RunTurn(); })) return;
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(jobs_);
  scheduled_ = false;
}

}  // namespace bek::host
