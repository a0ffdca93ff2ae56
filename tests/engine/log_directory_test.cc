// Where the engine keeps its log: the environment override, beside the
// library, or the user's state directory.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/zq_log.h"
#include "engine/module_path.h"

namespace bek {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nullopt, removes) one environment variable for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LogDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("bek_log_dir_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "lib");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(LogDirectoryTest, RuleInOrder) {
  const std::string lib = (root_ / "lib").string();
  const std::string missing = (root_ / "no" / "such" / "lib").string();
  const std::string home = (root_ / "home").string();
  const std::string state = (root_ / "state").string();
  struct Case {
    const char* name;
    std::optional<std::string> env_dir, xdg, home;
    std::string module;
    std::string want;
    std::string reason_starts;
  } cases[] = {
      {"override wins", root_ / "mine", state, home, lib,
       (root_ / "mine").string(), "BEKOBJ_LOG_DIR"},
      {"empty override is unset", "", state, home, lib, lib + "/Log",
       "beside the library"},
      {"beside a writable library", std::nullopt, state, home, lib,
       lib + "/Log", "beside the library"},
      {"unwritable library, XDG", std::nullopt, state, home, missing,
       state + "/bekobj/Log", "XDG_STATE_HOME"},
      {"relative XDG ignored", std::nullopt, "rel/state", home, missing,
       home + "/.local/state/bekobj/Log", "~/.local/state"},
      {"unknown library, home", std::nullopt, std::nullopt, home, "",
       home + "/.local/state/bekobj/Log", "~/.local/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env_dir("BEKOBJ_LOG_DIR", c.env_dir);
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home_env("HOME", c.home);
    const LogLocation where = ChooseLogDirectory(c.module);
    EXPECT_EQ(where.dir, c.want);
    EXPECT_EQ(std::string(where.reason).rfind(c.reason_starts, 0), 0u)
        << where.reason;
  }
}

TEST_F(LogDirectoryTest, RelativeOverrideIsMadeAbsolute) {
  ScopedEnv env_dir("BEKOBJ_LOG_DIR", "some/where/../logs");
  const LogLocation where = ChooseLogDirectory((root_ / "lib").string());
  EXPECT_EQ(where.dir, (fs::current_path() / "some/logs").string());
}

// An existing Log directory is what must be writable, not its parent.
TEST_F(LogDirectoryTest, ExistingLogDirectoryBesideTheLibraryIsUsed) {
  ScopedEnv env_dir("BEKOBJ_LOG_DIR", std::nullopt);
  fs::create_directories(root_ / "lib" / "Log");
  EXPECT_EQ(ChooseLogDirectory((root_ / "lib").string()).dir,
            (root_ / "lib" / "Log").string());
}

// Start-up opens the log in the chosen directory and says so in its first
// line; BEKGetLogDirectory names the directory in use, cut to the buffer.
TEST_F(LogDirectoryTest, StartUpLineAndExportedDirectory) {
  const fs::path dir = root_ / "chosen";
  ScopedEnv env_dir("BEKOBJ_LOG_DIR", dir.string());
  // No log open yet (an earlier test in this process may have opened one).
  TheLog().storage("", "ZQ", "BEKObj", true, false);
  char before[512] = {};
  EXPECT_EQ(BEKGetLogDirectory(before, sizeof before),
            static_cast<int>(dir.string().size()));
  EXPECT_EQ(std::string(before), dir.string());

  ASSERT_EQ(BEKInitData(), 1);
  const fs::path file = TheLog().CurrentFile();
  EXPECT_EQ(file.parent_path(), dir);
  std::ifstream in(file);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  EXPECT_NE(
      first.find("[0] Log directory: " + dir.string() + " (BEKOBJ_LOG_DIR)"),
      std::string::npos)
      << first;

  // The directory in use, even once the variable points elsewhere.
  {
    ScopedEnv moved("BEKOBJ_LOG_DIR", (root_ / "other").string());
    char buffer[512] = {};
    EXPECT_EQ(BEKGetLogDirectory(buffer, sizeof buffer),
              static_cast<int>(dir.string().size()));
    EXPECT_EQ(std::string(buffer), dir.string());
  }
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(BEKGetLogDirectory(small, sizeof small),
            static_cast<int>(dir.string().size()));
  EXPECT_EQ(std::string(small), dir.string().substr(0, 4));
  EXPECT_EQ(BEKGetLogDirectory(nullptr, 0),
            static_cast<int>(dir.string().size()));
  BEKFiniData();
  // The log stays open beyond BEKFiniData, in a directory about to go.
  TheLog().storage("", "ZQ", "BEKObj", true, false);
}

}  // namespace
}  // namespace bek
