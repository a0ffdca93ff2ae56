// Waiting for a condition in tests, with a generous deadline.
#ifndef BEKOBJ_TESTS_SUPPORT_WAIT_H_
#define BEKOBJ_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <thread>

namespace bek::testing {

// Polls `done` every millisecond or so until it returns true (true) or the
// deadline passes (false). For states that no event announces, such as a task
// flag set by a worker.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout =
                                   std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_WAIT_H_
