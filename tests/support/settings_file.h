// A settings file for the engine's next BEKInitData, written to a temporary
// file and named by BEKOBJ_CONFIG while the object lives.
//
//   {
//     ScopedSettingsFile settings("[async]\npoll_interval_ms = 20\n");
//     ASSERT_EQ(BEKInitData(), 1);
//   }
//
// The engine reads the file only in BEKInitData, so the variable may be
// restored as soon as that returns (libcurl reads the environment during
// transfers; changing it while requests run would race with them).
#ifndef BEKOBJ_TESTS_SUPPORT_SETTINGS_FILE_H_
#define BEKOBJ_TESTS_SUPPORT_SETTINGS_FILE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace bek::testing {

class ScopedSettingsFile {
 public:
  explicit ScopedSettingsFile(const std::string& text) {
    static std::atomic<int> serial{0};
    path_ = ::testing::TempDir() + "bek-settings-" +
            std::to_string(::getpid()) + "-" + std::to_string(serial++) +
            ".toml";
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    Name(path_);
  }
  // Names `path` as it is (a missing file, a directory), writing nothing.
  struct NameOnly {};
  ScopedSettingsFile(NameOnly, const std::string& path) { Name(path); }
  ~ScopedSettingsFile() {
    if (old_) {
      ::setenv("BEKOBJ_CONFIG", old_->c_str(), 1);
    } else {
      ::unsetenv("BEKOBJ_CONFIG");
    }
    if (!path_.empty()) std::remove(path_.c_str());
  }
  ScopedSettingsFile(const ScopedSettingsFile&) = delete;
  ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Name(const std::string& path) {
    if (const char* old = std::getenv("BEKOBJ_CONFIG")) old_ = old;
    ::setenv("BEKOBJ_CONFIG", path.c_str(), 1);
  }

  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_SETTINGS_FILE_H_
