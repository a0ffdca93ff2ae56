// A directory name under the test temporary directory that belongs to this
// process alone: `prefix`, the pid and the time this process first asked.
// The pid alone is not enough: pids are reused, and a directory an earlier
// process of the same pid left behind (a log, say) would hand its files to
// this one. The directory is not made.
#ifndef BEKOBJ_TESTS_SUPPORT_PROCESS_DIR_H_
#define BEKOBJ_TESTS_SUPPORT_PROCESS_DIR_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace bek::testing {

inline std::string ProcessOwnDir(const std::string& prefix) {
  static const std::string own =
      std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                     std::chrono::microseconds(1));
  return ::testing::TempDir() + prefix + own;
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_PROCESS_DIR_H_
