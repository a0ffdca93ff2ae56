/*
 * Runs queued jobs on a fixed set of threads that share one mutex-guarded state with the owner.
 * Submit appends a job and wakes a thread, which takes the job at the front and runs it with the
 * mutex released. Stop raises a flag, discards the waiting jobs and waits for the count of running
 * threads to reach zero before it joins or detaches them.
 */
#include "worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace bek::host {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;   // a job or the stop for the threads
  std::condition_variable ended;  // a thread has left its loop
  // Guarded by mutex.
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::size_t running_threads = 0;
};

namespace {

void RunThread(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock,
                     [&] { return state->stopping || !state->jobs.empty(); });
    if (state->stopping) break;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    // A job reports its own failures; nothing may leave the thread.
    try {
      job();
    } catch (...) {
    }
    // Destroys what the job captured while the mutex is still free, so those destructors cannot
    // hold up Submit or Stop.
    job = nullptr;
    lock.lock();
  }
  --state->running_threads;
  state->ended.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
  max_waiting_ = max_waiting;
  state_->running_threads = threads;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([state = state_] { RunThread(state); });
  }
}

WorkerPool::~WorkerPool() {
  if (!stopped_) Stop(std::chrono::milliseconds::max());
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // Only waiting jobs count towards the limit; one that a thread has taken has already left the
    // queue.
    if (state_->stopping || state_->jobs.size() >= max_waiting_) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
  return true;
}

bool WorkerPool::Stop(std::chrono::milliseconds bound) {
  stopped_ = true;
  // Declared outside the locked block, so the discarded jobs are destroyed after the mutex is
  // released.
  std::deque<std::function<void()>> dropped;
  bool all_ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->wake.notify_all();
    auto done = [&] { return state_->running_threads == 0; };
    // Adding the largest duration to the current time would overflow, so this case waits without a
    // deadline.
    if (bound == std::chrono::milliseconds::max()) {
      state_->ended.wait(lock, done);
      all_ended = true;
    } else {
      all_ended = state_->ended.wait_for(lock, bound, done);
    }
  }
  for (std::thread& thread : threads_) {
    if (all_ended) {
      thread.join();
    } else {
      // Destroying a thread object that is still joinable would terminate the process.
      thread.detach();
    }
  }
  threads_.clear();
  return all_ended;
}

}  // namespace bek::host
