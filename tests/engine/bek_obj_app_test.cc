#include "engine/bek_obj_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/zq_log.h"
#include "bekobj/bekobj.h"
#include "engine/module_path.h"
#include "support/wait.h"

namespace bek {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BEKObjAppTest, FreshEngineHasEmptySlots) {
  CBEKObjApp app;
  EXPECT_EQ(app.RequestMgr(), nullptr);
  EXPECT_EQ(app.NotifyMgr(), nullptr);
  EXPECT_EQ(app.TokenMgr(), nullptr);
  EXPECT_EQ(app.CacheMgr(), nullptr);
  EXPECT_EQ(app.ServerOK(), 0);
  EXPECT_EQ(app.ServerClockOffset(), 0);
  EXPECT_EQ(app.KeptText(), "");
}

TEST(BEKObjAppTest, FiniDataOnFreshEngineAndTwiceIsHarmless) {
  CBEKObjApp app;
  app.FiniData();
  app.FiniData();
  EXPECT_EQ(app.RequestMgr(), nullptr);
  EXPECT_EQ(app.NotifyMgr(), nullptr);
  EXPECT_EQ(app.TokenMgr(), nullptr);
  EXPECT_EQ(app.CacheMgr(), nullptr);
}

TEST(BEKObjAppTest, InitAndFiniLeaveSettingsAlone) {
  CBEKObjApp& app = theApp();
  BEKServerOK();
  app.SetServerClockOffset(-3600);
  app.SetKeptText("kept");
  ASSERT_EQ(BEKInitData(), 1);
  BEKFiniData();
  BEKFiniData();
  EXPECT_EQ(app.ServerOK(), 1);
  EXPECT_EQ(app.ServerClockOffset(), -3600);
  EXPECT_EQ(app.KeptText(), "kept");
  // A start after a stop works like the first one.
  EXPECT_EQ(BEKInitData(), 1);
  BEKFiniData();
  app.SetServerClockOffset(0);
}

// A second start while the engine runs would leak the running managers and
// start their threads twice: it answers 0 and leaves every slot as it was.
TEST(BEKObjAppTest, SecondInitDataWhileRunningChangesNothing) {
  CBEKObjApp& app = theApp();
  ASSERT_EQ(BEKInitData(), 1);
  CBEKMgr* const request = app.RequestMgr();
  CNotifyMgr* const notify = app.NotifyMgr();
  CTokenPeakMgr* const tokens = app.TokenMgr();
  CTDFCacheMgr* const cache = app.CacheMgr();
  ASSERT_NE(request, nullptr);
  ASSERT_NE(notify, nullptr);
  ASSERT_NE(tokens, nullptr);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(BEKInitData(), 0);
  EXPECT_EQ(app.RequestMgr(), request);
  EXPECT_EQ(app.NotifyMgr(), notify);
  EXPECT_EQ(app.TokenMgr(), tokens);
  EXPECT_EQ(app.CacheMgr(), cache);
  // The running engine still works.
  uint32_t cookie = 0;
  EXPECT_EQ(CApplication2().NewCookie(&cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  BEKFiniData();
  EXPECT_EQ(app.RequestMgr(), nullptr);
}

// A start-up step that fails ends BEKInitData with 0; the managers of the
// steps before it, and of the failing step itself, stay in their slots until
// BEKFiniData takes them down.
TEST(BEKObjAppTest, PartlyStartedEngineIsTakenDownByFiniData) {
  CBEKObjApp& app = theApp();
  struct Case {
    int failing_step;
    bool notify, request, tokens, cache;
  } cases[] = {
      {1, true, false, false, false}, {2, true, true, false, false},
      {3, true, true, false, false},  {4, true, true, true, false},
      {5, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_step);
    app.FailStartStepForTesting(c.failing_step);
    EXPECT_EQ(BEKInitData(), 0);
    app.FailStartStepForTesting(0);
    EXPECT_EQ(app.NotifyMgr() != nullptr, c.notify);
    EXPECT_EQ(app.RequestMgr() != nullptr, c.request);
    EXPECT_EQ(app.TokenMgr() != nullptr, c.tokens);
    EXPECT_EQ(app.CacheMgr() != nullptr, c.cache);
    // A request manager left behind still serves synchronous requests.
    if (c.request) {
      int32_t result = -1;
      unsigned char* data = nullptr;
      int32_t length = 0;
      EXPECT_EQ(CApplication2().GetData("<Request Cmd=\"8\"><Parameters "
                                        "Count=\"2\"><P0>A</P0><P1>1</P1>"
                                        "</Parameters></Request>",
                                        &result, &data, length),
                S_OK);
      EXPECT_EQ(result, Ok);
    }
    // Nothing is started over a partly started engine.
    EXPECT_EQ(BEKInitData(), 0);
    BEKFiniData();
    EXPECT_EQ(app.NotifyMgr(), nullptr);
    EXPECT_EQ(app.RequestMgr(), nullptr);
    EXPECT_EQ(app.TokenMgr(), nullptr);
    EXPECT_EQ(app.CacheMgr(), nullptr);
  }
  // And a full start works afterwards.
  EXPECT_EQ(BEKInitData(), 1);
  BEKFiniData();
}

TEST(BEKObjAppTest, ModuleDirectoryIsThisProgramsDirectory) {
  // The engine is linked into this program, so its file is the program.
  // Compared as canonical paths: started by a relative name, the loader
  // reports the program as "./dir/prog", which names the same directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::weakly_canonical(ModuleDirectory()), exe.parent_path());
  EXPECT_EQ(fs::weakly_canonical(LogDirectory()), exe.parent_path() / "Log");
}

TEST(BEKObjAppTest, InitDataSetsUpTheLogBesideTheModule) {
  ASSERT_EQ(BEKInitData(), 1);
  const fs::path file = TheLog().CurrentFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), fs::path(LogDirectory()));
  EXPECT_EQ(file.filename().string().rfind("ZQBEKObj_", 0), 0u)
      << file.filename();
  EXPECT_TRUE(fs::is_directory(LogDirectory()));

  const std::string marker =
      "engine start-up line " + std::to_string(::getpid());
  TheLog()(kLogLevelAsync).Write("%s", marker.c_str());
  EXPECT_NE(ReadFile(file.string()).find("[256] " + marker), std::string::npos);
  BEKFiniData();
  // The log outlives the managers.
  EXPECT_EQ(TheLog().CurrentFile(), file.string());
}

// The names of this process's threads, from /proc, sorted; threads that end
// while they are read are skipped.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::string name = ReadFile((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// Every engine thread carries its name while the engine runs, and every one
// of them (the log's writer too) is gone when BEKFiniData returns; the next
// start brings them all back.
TEST(BEKObjAppTest, EngineThreadsAreNamedAndEndWithFiniData) {
  const std::multiset<std::string> engine = {
      "bek-worker-1", "bek-worker-2", "bek-purge", "bek-poll", "bek-cancel",
      "bek-log"};
  const auto engine_threads = [&] {
    std::multiset<std::string> found;
    for (const std::string& name : ThreadNames()) {
      if (name.rfind("bek-", 0) == 0) found.insert(name);
    }
    return found;
  };
  EXPECT_EQ(engine_threads(), std::multiset<std::string>{});
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(BEKInitData(), 1);
    // A thread names itself as it begins, maybe just after InitData.
    EXPECT_TRUE(testing::WaitUntil([&] { return engine_threads() == engine; }))
        << ::testing::PrintToString(engine_threads());
    BEKFiniData();
    EXPECT_EQ(engine_threads(), std::multiset<std::string>{});
  }
}

TEST(BEKObjAppTest, ServerTimeNowIsLocalClockMinusOffset) {
  CBEKObjApp app;
  struct Case {
    int32_t offset;
  } cases[] = {{0}, {3600}, {-3600}, {90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    app.SetServerClockOffset(c.offset);
    const int64_t before = std::time(nullptr);
    const int64_t now = app.ServerTimeNow();
    const int64_t after = std::time(nullptr);
    EXPECT_GE(now, before - c.offset);
    EXPECT_LE(now, after - c.offset);
  }
}

TEST(BEKObjAppTest, TheAppIsOneObject) {
  EXPECT_EQ(&theApp(), &theApp());
  EXPECT_EQ(&TheLog(), &TheLog());
}

}  // namespace
}  // namespace bek
