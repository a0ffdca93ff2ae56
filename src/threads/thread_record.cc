/*
 * Carries out the stop protocol: signal, wait up to the bound, then join or detach. The done and
 * abandoned flags share one lock, so a thread finishing right at the time-out is still joined.
 */
#include "threads/thread_record.h"

namespace bek {

void ThreadRecord::MarkDone() {
  MutexLock guard(lock_);
  done_ = true;
  done_cv_.NotifyAll();
}

void ThreadRecord::SignalStop() {
  // The event wakes a thread that waits for work; the token reaches blocking calls inside a
  // running item.
  stop_event_.Set();
  stop_source_.request_stop();
}

bool ThreadRecord::WaitDone(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock lock(lock_);
  while (!done_ && done_cv_.WaitUntil(lock_, deadline)) {
  }
  return done_;
}

bool ThreadRecord::AbandonUnlessDone() {
  MutexLock guard(lock_);
  if (done_) return true;
  abandoned_ = true;
  return false;
}

bool StopEngineThread(std::thread* thread, ThreadRecord* record) {
  if (!thread->joinable()) return true;
  record->SignalStop();
  const bool own_thread = thread->get_id() == std::this_thread::get_id();
  if (!own_thread && record->WaitDone(ThreadStopBound())) {
    thread->join();
    return true;
  }
  if (!own_thread && record->AbandonUnlessDone()) {
    // Ended between the time-out and the check.
    thread->join();
    return true;
  }
  // The result is not needed: this call runs inside the thread's procedure, and MarkDone comes
  // only after that returns.
  if (own_thread) record->AbandonUnlessDone();
  thread->detach();
  NoteThreadAbandoned();
  return false;
}

}  // namespace bek
