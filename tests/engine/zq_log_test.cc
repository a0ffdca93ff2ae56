/*
 * Drives CZQLog against real files and reads the result back. A test calls storage to open a file
 * from a directory, two name parts and the daily and truncate flags, then sets a level with the
 * call operator and passes a format to Write. ReadLines parses the file into Line records that are
 * compared with what was sent. Until storage succeeds, CurrentFile is empty and writes are
 * dropped; a later failure stops the writes again.
 */
#include "engine/zq_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/text_shape.h"

namespace bek {
namespace {

namespace fs = std::filesystem;

struct Line {
  int32_t level;
  std::string text;
};

// Parses "YYYY-MM-DD HH:MM:SS.mmm [tid] [level] text" lines; a line of any
// other shape fails the test.
std::vector<Line> ReadLines(const std::string& path) {
  constexpr std::string_view kStampShape = "DDDD-DD-DD DD:DD:DD.DDD [";
  std::vector<Line> lines;
  std::ifstream in(path);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view view(raw);
    // In "2024-06-15 08:30:00.123 [42] [64] hi" the thread id starts at 25, tid_end is 27, the
    // level starts at 30, level_end is 32 and the text starts at 34. A missing separator leaves
    // level_end at npos.
    const size_t tid_end = view.find("] [", kStampShape.size());
    const size_t level_end = tid_end == std::string_view::npos
                                 ? tid_end
                                 : view.find("] ", tid_end + 3);
    bool ok = testing_shape::HasShape(view.substr(0, kStampShape.size()),
                                      kStampShape) &&
              level_end != std::string_view::npos &&
              tid_end > kStampShape.size();
    int32_t level = 0;
    if (ok) {
      const std::string_view tid =
          view.substr(kStampShape.size(), tid_end - kStampShape.size());
      ok = tid.find_first_not_of("0123456789") == std::string_view::npos;
      std::string_view level_text =
          view.substr(tid_end + 3, level_end - tid_end - 3);
      // from_chars stops at the first character that doesn't fit, so the end pointer must be
      // checked too: "64x" would otherwise pass as 64.
      const auto parsed = std::from_chars(
          level_text.data(), level_text.data() + level_text.size(), level);
      ok = ok && parsed.ec == std::errc() &&
           parsed.ptr == level_text.data() + level_text.size();
    }
    if (!ok) {
      // Nonfatal, because a fatal assertion can't be used in a function that returns a value. The
      // cut to 80 characters keeps very long payloads out of the report.
      ADD_FAILURE() << "malformed line: " << raw.substr(0, 80);
      continue;
    }
    lines.push_back({level, raw.substr(level_end + 2)});
  }
  return lines;
}

class ZQLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep parallel runs apart. Anything left there is removed first,
    // since a log opened without truncation would append to old lines.
    root_ = fs::path(::testing::TempDir()) /
            ("zqlog_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(ZQLogTest, WritesNothingBeforeStorage) {
  CZQLog log;
  EXPECT_EQ(log.CurrentFile(), "");
  log(CZQLog::kHttp).Write("nobody reads this %d", 1);
  EXPECT_EQ(log.CurrentFile(), "");
}

TEST_F(ZQLogTest, CreatesTheDirectoryAndAppendsDailyLines) {
  CZQLog log;
  const fs::path dir = root_ / "nested" / "Log";
  ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", true, false));
  const fs::path file = log.CurrentFile();
  EXPECT_EQ(file.parent_path(), dir);
  EXPECT_TRUE(testing_shape::HasShape(file.filename().string(),
                                      "ZQBEKObj_DDDD-DD-DD.log"))
      << file;

  log(CZQLog::kHttp).Write("Get URL: time=%d ms URL=%s", 12, "http://h/v/x");
  // The log is still open here, so a line has to reach the file by the time Write returns.
  std::vector<Line> lines = ReadLines(file.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 64);
  EXPECT_EQ(lines[0].text, "Get URL: time=12 ms URL=http://h/v/x");

  log(CZQLog::kAsync).Write("Timer Data ready: ");
  lines = ReadLines(file.string());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 256);
  EXPECT_EQ(lines[1].text, "Timer Data ready: ");
}

TEST_F(ZQLogTest, LevelIsConsumedByTheNextWrite) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  log(CZQLog::kAsync).Write("first");
  log.Write("second");
  // This level has no Write of its own and is replaced by the next one, so 7 must not show up in
  // the file.
  log(7);
  log(CZQLog::kHttp).Write("third");
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 256);
  EXPECT_EQ(lines[1].level, 0);
  EXPECT_EQ(lines[2].level, 64);
}

TEST_F(ZQLogTest, LongLinesAreWrittenWhole) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  // The brackets add two characters, so payloads of 510 to 513 give texts of 512 to 515. They also
  // show whether either end was cut off and make the empty payload visible.
  struct Case {
    size_t length;
  } cases[] = {{0}, {1}, {510}, {511}, {512}, {513}, {100000}};
  for (const Case& c : cases) {
    const std::string payload(c.length, 'x');
    log(CZQLog::kHttp).Write("<%s>", payload.c_str());
  }
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].length);
    EXPECT_EQ(lines[i].text, "<" + std::string(cases[i].length, 'x') + ">");
  }
}

TEST_F(ZQLogTest, ThreadsLoggingAtOnceKeepLevelAndTextPaired) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 250;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &start, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Neighbouring threads use different levels at the same i: at i = 0 thread 2 uses 64 and
        // thread 3 uses 1003. The text repeats the level, so a level taken from another thread's
        // call shows up as a mismatch.
        const int32_t level = (i + t) % 2 == 0 ? CZQLog::kHttp : 1000 + t;
        log(level).Write("thread=%d line=%d level=%d", t, i, level);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  std::set<std::pair<int, int>> seen;
  for (const Line& line : lines) {
    int t = -1;
    int i = -1;
    int level = -1;
    ASSERT_EQ(std::sscanf(line.text.c_str(), "thread=%d line=%d level=%d", &t,
                          &i, &level),
              3)
        << line.text;
    EXPECT_EQ(line.level, level) << line.text;
    // insert reports false for a repeated pair; with the count of 2000 checked above, this rules
    // out a lost line hidden by a duplicate.
    EXPECT_TRUE(seen.insert({t, i}).second) << line.text;
  }
}

TEST_F(ZQLogTest, UnusableDirectoryLeavesTheLogOff) {
  fs::create_directories(root_);
  const fs::path plain = root_ / "plain";
  std::ofstream(plain) << "a regular file";
  CZQLog log;
  struct Case {
    std::string dir;
  } cases[] = {{(plain / "Log").string()}, {plain.string()}, {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_FALSE(log.storage(c.dir, "ZQ", "BEKObj", true, false));
    EXPECT_EQ(log.CurrentFile(), "");
    log(CZQLog::kHttp).Write("dropped %s", "line");
  }
  EXPECT_FALSE(fs::exists(plain / "Log"));
}

TEST_F(ZQLogTest, FailedStorageTurnsAWorkingLogOff) {
  fs::create_directories(root_);
  const fs::path plain = root_ / "plain";
  std::ofstream(plain) << "x";
  CZQLog log;
  ASSERT_TRUE(
      log.storage((root_ / "good").string(), "ZQ", "BEKObj", true, false));
  const std::string file = log.CurrentFile();
  log(CZQLog::kHttp).Write("kept");
  EXPECT_FALSE(
      log.storage((plain / "bad").string(), "ZQ", "BEKObj", true, false));
  log(CZQLog::kHttp).Write("dropped");
  const std::vector<Line> lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kept");
}

TEST_F(ZQLogTest, FlagsChooseNamingAndTruncation) {
  struct Case {
    bool daily;
    bool truncate;
    // Counts the lines left after "before", a second storage call with the same arguments, and
    // "after": 2 when appending, 1 when truncation drops the first.
    size_t lines_after_reopen;
  } cases[] = {
      {true, false, 2}, {true, true, 1}, {false, false, 2}, {false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.daily << c.truncate);
    const fs::path dir =
        root_ / (std::to_string(c.daily) + std::to_string(c.truncate));
    CZQLog log;
    ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", c.daily, c.truncate));
    const fs::path file = log.CurrentFile();
    if (c.daily) {
      EXPECT_NE(file.filename(), "ZQBEKObj.log");
    } else {
      EXPECT_EQ(file, dir / "ZQBEKObj.log");
    }
    log(CZQLog::kHttp).Write("before");
    ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", c.daily, c.truncate));
    log(CZQLog::kHttp).Write("after");
    const std::vector<Line> lines = ReadLines(file.string());
    ASSERT_EQ(lines.size(), c.lines_after_reopen);
    EXPECT_EQ(lines.back().text, "after");
  }
}

TEST_F(ZQLogTest, StorageWhileOtherThreadsWriteIsSafe) {
  CZQLog log;
  ASSERT_TRUE(log.storage((root_ / "a").string(), "ZQ", "BEKObj", true, false));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) log(CZQLog::kAsync).Write("Data ready: %s", "q1");
  });
  // Alternates b and a, ending in a at i = 19. Truncation is off, so going back to a directory
  // keeps its earlier lines.
  for (int i = 0; i < 20; ++i) {
    const fs::path dir = root_ / (i % 2 == 0 ? "b" : "a");
    // A fatal assertion here would return early and destroy the joinable writer thread, which
    // calls std::terminate.
    EXPECT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", true, false));
  }
  stop.store(true);
  writer.join();
  const std::string name = fs::path(log.CurrentFile()).filename().string();
  for (const char* sub : {"a", "b"}) {
    // The file name doesn't depend on the directory, and a line may land in either one, so the
    // checks cover its level and text, not its place or the count.
    for (const Line& line : ReadLines((root_ / sub / name).string())) {
      EXPECT_EQ(line.level, 256);
      EXPECT_EQ(line.text, "Data ready: q1");
    }
  }
}

}  // namespace
}  // namespace bek
