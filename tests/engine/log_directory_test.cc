// Where the engine keeps its log: the environment override, beside the
// library, or the user's state directory.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/zq_log.h"
#include "engine/module_path.h"
#include "support/scoped_env.h"

namespace bek {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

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

// `blocked` is a regular file: no process, root included, can make a
// directory below it, so paths under it stand for what cannot be written.
TEST_F(LogDirectoryTest, RuleInOrder) {
  const std::string lib = (root_ / "lib").string();
  const std::string var_log = (root_ / "var" / "log" / "bekobj").string();
  const std::string home = (root_ / "home").string();
  const std::string state = (root_ / "state").string();
  const std::string blocked = (root_ / "file").string();
  std::ofstream(root_ / "file") << "not a directory";
  const std::string system_lib = "/usr/lib/x86_64-linux-gnu";
  struct Case {
    const char* name;
    std::string override_dir, settings_dir, module;
    bool root;
    std::string system_log, state_home, home;
    std::string want;
    std::string reason_starts;
  } cases[] = {
      {"override before the settings file", root_ / "mine", state, lib, false,
       var_log, state, home, (root_ / "mine").string(), "BEKOBJ_LOG_DIR"},
      {"settings file", "", root_ / "set", system_lib, true, var_log, state,
       home, (root_ / "set").string(), "settings file"},
      {"unwritable settings directory: no log", "", blocked + "/set", lib,
       false, var_log, state, home, "", "the settings file"},
      {"override wins", root_ / "mine", "", lib, false, var_log, state, home,
       (root_ / "mine").string(), "BEKOBJ_LOG_DIR"},
      {"unwritable override: no log", blocked + "/logs", "", lib, false,
       var_log, state, home, "", "BEKOBJ_LOG_DIR"},
      {"user, library of its own", "", "", lib, false, var_log, state, home,
       lib + "/Log", "beside the library"},
      {"root, library of its own", "", "", lib, true, var_log, state, home,
       lib + "/Log", "beside the library"},
      {"user, system library", "", "", system_lib, false, var_log, state, home,
       state + "/bekobj/Log", "XDG_STATE_HOME"},
      {"user, system library, no XDG_STATE_HOME", "", "", system_lib, false,
       var_log, "", home, home + "/.local/state/bekobj/Log", "~/.local/state"},
      {"root, system library", "", "", system_lib, true, var_log, state, home,
       var_log, "running as root"},
      {"root, system library, /var/log read-only", "", "", system_lib, true,
       blocked + "/log", state, home, state + "/bekobj/Log", "XDG_STATE_HOME"},
      {"root, nothing writable", "", "", system_lib, true, blocked + "/log",
       blocked + "/state", home, "", "no directory"},
      {"root, unwritable own library", "", "", blocked + "/lib", true, var_log,
       state, home, var_log, "running as root"},
      {"user, unwritable own library", "", "", blocked + "/lib", false, var_log,
       state, home, state + "/bekobj/Log", "XDG_STATE_HOME"},
      {"library path with a detour", "", "", lib + "/../lib/.", false, var_log,
       state, home, lib + "/Log", "beside the library"},
      {"nothing writable", "", "", system_lib, false, var_log,
       blocked + "/state", blocked + "/home", "", "no directory"},
      {"unknown library, nothing writable", "", "", "", false, var_log, "",
       blocked + "/home", "", "no directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogDirectoryInputs in;
    in.override_dir = c.override_dir;
    in.settings_dir = c.settings_dir;
    in.module_dir = c.module;
    in.system_library = IsSystemLibraryDirectory(c.module);
    in.root = c.root;
    in.system_log_dir = c.system_log;
    in.state_home = c.state_home;
    in.home = c.home;
    const LogLocation where = ChooseLogDirectory(in);
    EXPECT_EQ(where.dir, c.want);
    EXPECT_EQ(std::string(where.reason).rfind(c.reason_starts, 0), 0u)
        << where.reason;
    // Nothing is made by choosing.
    EXPECT_FALSE(fs::exists(var_log));
  }
}

TEST(SystemLibraryDirectoryTest, SystemLocations) {
  struct Case {
    const char* dir;
    bool system;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu", true},
      {"/usr/local/lib", true},
      {"/lib/x86_64-linux-gnu", true},
      {"/lib64", true},
      {"/usr/bin/../lib", true},
      {"/usr", true},
      {"/opt/app/lib", false},
      {"/usrx/lib", false},
      {"/libfoo", false},
      {"/home/user/app", false},
      {"/usr/../opt/app", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(IsSystemLibraryDirectory(c.dir), c.system);
  }
}

TEST_F(LogDirectoryTest, RelativeOverrideIsMadeAbsolute) {
  LogDirectoryInputs in;
  in.override_dir = "some/where/../logs";
  in.module_dir = (root_ / "lib").string();
  EXPECT_EQ(ChooseLogDirectory(in).dir,
            (fs::current_path() / "some/logs").string());
}

// An existing Log directory is what must be writable, not its parent.
TEST_F(LogDirectoryTest, ExistingLogDirectoryBesideTheLibraryIsUsed) {
  fs::create_directories(root_ / "lib" / "Log");
  LogDirectoryInputs in;
  in.module_dir = (root_ / "lib").string();
  EXPECT_EQ(ChooseLogDirectory(in).dir, (root_ / "lib" / "Log").string());
}

// With no directory it can write, the engine starts without a log, says so
// in one line on standard error, and BEKGetLogDirectory answers 0 until the
// engine stops.
TEST_F(LogDirectoryTest, NoWritableDirectoryRunsWithoutALog) {
  std::ofstream(root_ / "file") << "not a directory";
  ScopedEnv env_dir("BEKOBJ_LOG_DIR", (root_ / "file" / "logs").string());
  TheLog().storage("", "ZQ", "BEKObj", true, false);
  EXPECT_EQ(BEKGetLogDirectory(nullptr, 0), 0);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(BEKInitData(), 1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("BEKObj: running without a log: ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(TheLog().CurrentFile(), "");
  char buffer[64] = {'x'};
  EXPECT_EQ(BEKGetLogDirectory(buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  // Even once a directory could be written, the running engine has none.
  {
    ScopedEnv moved("BEKOBJ_LOG_DIR", (root_ / "later").string());
    EXPECT_EQ(BEKGetLogDirectory(nullptr, 0), 0);
  }
  BEKFiniData();
  EXPECT_EQ(BEKGetLogDirectory(nullptr, 0), 0);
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
