/*
 * Exercises CZQLog against real files in a temporary directory: the tests open the log with
 * storage, write through the level-then-Write chain and parse the file back with ReadLines. They
 * go from naming, truncation and escaping to rollover by size and day, pruning of old files, retry
 * after a failed open, and the queue that SetFlushInterval turns on. Limits and the test clock are
 * set before storage, so the first opening already follows them. Without a flush interval a line
 * can be read back as soon as its Write returns; with one, the tests first wait, flush or
 * otherwise force the queue out.
 */
#include "base/zq_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/text_shape.h"

namespace bek {
namespace {

namespace fs = std::filesystem;

// One parsed log line. The text is still escaped as it stands in the file; the stamp and thread id
// are checked by ReadLines but not kept.
struct Line {
  int32_t level;
  std::string text;
};

// Parses "YYYY-MM-DD HH:MM:SS.mmm [tid] [level] text" lines; a line of any
// other shape fails the test.
std::vector<Line> ReadLines(const std::string& path) {
  // Ends with the bracket that opens the thread id, so its size, 25, is also the offset where the
  // id starts.
  constexpr std::string_view kStampShape = "DDDD-DD-DD DD:DD:DD.DDD [";
  std::vector<Line> lines;
  std::ifstream in(path);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view view(raw);
    // For a line ending in "[77] [64] hi" the id starts at 25, tid_end is 27, the level starts at
    // 30 and level_end is 32, so the text starts at 34. The search stops at the first bracket
    // after the level, so brackets inside the text do not matter.
    const size_t tid_end = view.find("] [", kStampShape.size());
    const size_t level_end = tid_end == std::string_view::npos
                                 ? tid_end
                                 : view.find("] ", tid_end + 3);
    // A missing tid_end makes level_end npos as well, so one npos test covers both. The last test
    // refuses an empty thread id. The offsets used below are valid only when all of this holds.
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
      const auto parsed = std::from_chars(
          level_text.data(), level_text.data() + level_text.size(), level);
      // The parse must end exactly at the closing bracket, so "64x" is refused although its digits
      // parse. A minus sign is accepted, which the negative level in a later test needs.
      ok = ok && parsed.ec == std::errc() &&
           parsed.ptr == level_text.data() + level_text.size();
    }
    // A bad line is reported and left out, so the line counts checked by the callers come out
    // smaller too.
    if (!ok) {
      ADD_FAILURE() << "malformed line: " << raw.substr(0, 80);
      continue;
    }
    lines.push_back({level, raw.substr(level_end + 2)});
  }
  return lines;
}

// Gives a test its own root_, named from the process id and the test name so that tests running
// side by side do not share files. SetUp only clears and names the path; creating it is left to
// storage or to the test, which lets the tests see storage make missing directories.
class ZQLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) /
            ("zqlog_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(root_);
  }
  void TearDown() override {
    // The overload with an error code reports a failed removal there instead of throwing, so
    // cleanup trouble does not fail a test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(ZQLogTest, WritesNothingBeforeStorage) {
  CZQLog log;
  EXPECT_EQ(log.CurrentFile(), "");
  // Without storage the line has nowhere to go: the call must simply return and no file name may
  // appear.
  log(kLogLevelHttp).Write("nobody reads this %d", 1);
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

  log(kLogLevelHttp).Write("Get URL: time=%d ms URL=%s", 12, "http://h/v/x");
  std::vector<Line> lines = ReadLines(file.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 64);
  EXPECT_EQ(lines[0].text, "Get URL: time=12 ms URL=http://h/v/x");

  log(kLogLevelAsync).Write("Timer Data ready: ");
  lines = ReadLines(file.string());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 256);
  EXPECT_EQ(lines[1].text, "Timer Data ready: ");
}

TEST_F(ZQLogTest, LevelIsConsumedByTheNextWrite) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  log(kLogLevelAsync).Write("first");
  // No level is given here, so the line gets 0 and not the 256 of the line before it.
  log.Write("second");
  // A level with no Write after it: the next call replaces it, so 7 reaches no line and the file
  // holds three lines.
  log(7);
  log(kLogLevelHttp).Write("third");
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 256);
  EXPECT_EQ(lines[1].level, 0);
  EXPECT_EQ(lines[2].level, 64);
}

TEST_F(ZQLogTest, LongLinesAreWrittenWhole) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  // The brackets in the format add two characters, so payload 510 gives a text of 512 and 511
  // gives one of 513. The lengths thus step across 512 with and without the brackets, and the last
  // is far beyond it.
  struct Case {
    size_t length;
  } cases[] = {{0}, {1}, {510}, {511}, {512}, {513}, {100000}};
  for (const Case& c : cases) {
    const std::string payload(c.length, 'x');
    log(kLogLevelHttp).Write("<%s>", payload.c_str());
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
  // Holds the threads back until all eight are running, so that their writes overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &start, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLinesPerThread; ++i) {
        // The level is repeated in the text, so a line stamped with another thread's level shows
        // as a mismatch. Thread 3 starts with 1003, then 64, then 1003 again; values from 1000 up
        // belong to one thread each.
        const int32_t level = (i + t) % 2 == 0 ? kLogLevelHttp : 1000 + t;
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
    // With exactly 2000 lines in the file, a repeated pair would mean that one line was written
    // twice and another is missing.
    EXPECT_TRUE(seen.insert({t, i}).second) << line.text;
  }
}

TEST_F(ZQLogTest, UnusableDirectoryLeavesTheLogOff) {
  fs::create_directories(root_);
  const fs::path plain = root_ / "plain";
  std::ofstream(plain) << "a regular file";
  CZQLog log;
  // In turn: a directory below a regular file, a path that is itself a regular file, and an empty
  // path.
  struct Case {
    std::string dir;
  } cases[] = {{(plain / "Log").string()}, {plain.string()}, {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_FALSE(log.storage(c.dir, "ZQ", "BEKObj", true, false));
    EXPECT_EQ(log.CurrentFile(), "");
    // Writing to a log whose storage failed is allowed; the line is dropped without an error.
    log(kLogLevelHttp).Write("dropped %s", "line");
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
  log(kLogLevelHttp).Write("kept");
  // The log does not fall back to its earlier file when new storage fails: the line written next
  // must be in neither place.
  EXPECT_FALSE(
      log.storage((plain / "bad").string(), "ZQ", "BEKObj", true, false));
  log(kLogLevelHttp).Write("dropped");
  const std::vector<Line> lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kept");
}

TEST_F(ZQLogTest, FlagsChooseNamingAndTruncation) {
  struct Case {
    bool daily;
    bool truncate;
    // Two when reopening appends, one when truncation removes "before".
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
    log(kLogLevelHttp).Write("before");
    // Storage is given again with the same arguments, so it opens the same file name a second
    // time, and only the truncate flag decides whether the first line survives.
    ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", c.daily, c.truncate));
    log(kLogLevelHttp).Write("after");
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
    while (!stop.load()) log(kLogLevelAsync).Write("Data ready: %s", "q1");
  });
  // Even rounds move the log to "b" and odd rounds to "a", so it ends on "a" after round 19 while
  // the writer has been writing all along.
  for (int i = 0; i < 20; ++i) {
    const fs::path dir = root_ / (i % 2 == 0 ? "b" : "a");
    EXPECT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", true, false));
  }
  stop.store(true);
  writer.join();
  // The daily name does not depend on the directory, so the name of the last file finds the file
  // in both. How many lines each holds depends on timing, so only their shape and content are
  // checked.
  const std::string name = fs::path(log.CurrentFile()).filename().string();
  for (const char* sub : {"a", "b"}) {
    for (const Line& line : ReadLines((root_ / sub / name).string())) {
      EXPECT_EQ(line.level, 256);
      EXPECT_EQ(line.text, "Data ready: q1");
    }
  }
}

TEST_F(ZQLogTest, ControlBytesInValuesAreEscaped) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  // A raw line break in a value would make the rest of it read as a log line of its own, so it
  // must come out as text within the same line. The backslash is doubled because otherwise a value
  // holding the four characters \x0A would look the same as an escaped line feed.
  struct Case {
    std::string value;
    std::string logged;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\n2026-01-01 00:00:00.000 [1] [64] forged",
       "a\\x0D\\x0A2026-01-01 00:00:00.000 [1] [64] forged"},
      {"tab\there", "tab\\x09here"},
      {std::string("\x01\x1F\x7F", 3), "\\x01\\x1F\\x7F"},
      {"back\\slash\\x0A", "back\\\\slash\\\\x0A"},
      // Bytes above 0x7F are text in some encoding, not controls.
      {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF"},
  };
  for (const Case& c : cases) {
    log(kLogLevelHttp).Write("value=%s|", c.value.c_str());
  }
  // A zero byte can only come through a %c or %.*s argument.
  log(kLogLevelHttp).Write("zero=%c|", '\0');
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  // One line per case and one for the zero byte; a line break left unescaped would raise the
  // count.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].text, "value=" + cases[i].logged + "|");
    EXPECT_EQ(lines[i].level, 64);
  }
  EXPECT_EQ(lines.back().text, "zero=\\x00|");
}

// Lines are looked at a word at a time for bytes to escape: one such byte
// of each kind, at every place of a line a few words long, is escaped, and
// the bytes around it stay as they were.
TEST_F(ZQLogTest, AnEscapedByteAtAnyPlaceOfALineIsFound) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  struct Kind {
    char byte;
    std::string escaped;
  } kinds[] = {{'\x01', "\\x01"}, {'\x1F', "\\x1F"}, {'\x7F', "\\x7F"},
               {'\\', "\\\\"}};
  std::vector<std::string> expected;
  for (const Kind& kind : kinds) {
    for (size_t at = 0; at < plain.size(); ++at) {
      std::string value = plain;
      value[at] = kind.byte;
      log(kLogLevelHttp).Write("%s", value.c_str());
      // Only the one character changes: with the first kind and at = 2 the line reads ab\x01defg
      // and so on, the c being replaced by four characters.
      expected.push_back(plain.substr(0, at) + kind.escaped +
                         plain.substr(at + 1));
    }
  }
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i]) << i;
  }
}

// The names of the files of `dir`, sorted.
std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator gives entries in no fixed order, hence the sort before names are compared as
  // lists.
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the file name expected for the local date of `when`, with the prefix that the two names
// passed to storage give. tm_year counts from 1900 and tm_mon from 0, so both are shifted.
std::string DayName(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "ZQBEKObj_%04d-%02d-%02d.log",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

// Today's local noon: whole days later are other dates whatever the zone
// does with daylight saving.
std::time_t NoonToday() {
  std::tm noon{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &noon);
  noon.tm_hour = 12;
  noon.tm_min = 0;
  noon.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at noon. The flag filled in by
  // localtime_r belongs to the present moment and can differ from noon on a day when the clocks
  // change.
  noon.tm_isdst = -1;
  return std::mktime(&noon);
}

TEST_F(ZQLogTest, RollsOverAtTheSizeLimitAndKeepsABoundedNumberOfParts) {
  struct Case {
    bool daily;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daily);
    const fs::path dir = root_ / (c.daily ? "daily" : "single");
    CZQLog log;
    ZQLogLimits limits;
    limits.max_file_bytes = 1000;
    // The limit counts the file being written: 3 leaves the unnumbered file, ".1" before it and
    // ".2" as the oldest.
    limits.max_parts_per_day = 3;
    log.SetLimits(limits);
    ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", c.daily, false));
    const std::string current = log.CurrentFile();
    constexpr int kLines = 100;  // about 60 bytes each: 6000 bytes in all
    for (int i = 0; i < kLines; ++i) {
      log(kLogLevelHttp).Write("line %03d %s", i, "padding-padding");
    }
    EXPECT_EQ(log.CurrentFile(), current);
    const std::string base = fs::path(current).filename().string();
    EXPECT_EQ(FileNames(dir),
              (std::vector<std::string>{base, base + ".1", base + ".2"}));
    // Oldest part first: the kept lines are the newest ones, in order and
    // without a gap, and every part stays within the limit.
    std::vector<int> numbers;
    for (const std::string& name : {base + ".2", base + ".1", base}) {
      EXPECT_LE(fs::file_size(dir / name), limits.max_file_bytes) << name;
      for (const Line& line : ReadLines((dir / name).string())) {
        // The number takes three places after "line ". It is read as decimal despite leading
        // zeros, so "042" gives 42.
        numbers.push_back(std::stoi(line.text.substr(5, 3)));
      }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kLines - 1);
    // With a five-digit thread id a line takes 62 bytes, newline included, so a part holds 16
    // lines, 992 bytes. A hundred lines fill six parts and leave 4 lines in the current one, so 4
    // + 16 + 16 = 36 remain.
    EXPECT_GT(numbers.size(), 30u);  // most of three full parts
    for (size_t i = 1; i < numbers.size(); ++i) {
      EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    }
  }
}

TEST_F(ZQLogTest, LineLongerThanTheLimitGetsAFileOfItsOwn) {
  CZQLog log;
  ZQLogLimits limits;
  limits.max_file_bytes = 100;
  log.SetLimits(limits);
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  log(kLogLevelHttp).Write("short");
  const std::string long_text(500, 'L');
  // The text alone is five times the limit. It is neither cut nor split: the file holding "short"
  // rolls to ".1" first and the long line starts a fresh one.
  log(kLogLevelHttp).Write("%s", long_text.c_str());
  const std::vector<Line> current = ReadLines(log.CurrentFile());
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].text, long_text);
  const std::vector<Line> rolled = ReadLines(log.CurrentFile() + ".1");
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(rolled[0].text, "short");
}

TEST_F(ZQLogTest, KeepsOnlyTheNewestDaysAndLeavesOtherFilesAlone) {
  fs::create_directories(root_);
  const std::time_t now = std::time(nullptr);
  constexpr std::time_t kDay = 24 * 60 * 60;
  // Twenty older days, two parts each, and a part past the limit of today.
  for (int back = 1; back <= 20; ++back) {
    const std::string name = DayName(now - back * kDay);
    std::ofstream(root_ / name) << "old\n";
    std::ofstream(root_ / (name + ".1")) << "old\n";
  }
  const std::string today = DayName(now);
  // Two parts a day allow only the unnumbered file and ".1", so this one must go although its day
  // is kept.
  std::ofstream(root_ / (today + ".9")) << "too many parts\n";
  // Near misses of the daily name: no date, another extension, a suffix that is no part number,
  // another prefix, and the name used when files are not daily. Pruning must leave them all.
  const std::vector<std::string> unrelated = {
      "ZQBEKObj_notadate.log", "ZQBEKObj_2001-01-01.txt",
      "ZQBEKObj_2001-01-01.log.x", "Other_2001-01-01.log", "ZQBEKObj.log"};
  for (const std::string& name : unrelated) std::ofstream(root_ / name) << "x";

  CZQLog log;
  ZQLogLimits limits;
  limits.max_days = 4;
  limits.max_parts_per_day = 2;
  log.SetLimits(limits);
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  log(kLogLevelHttp).Write("today");

  std::vector<std::string> expected = unrelated;
  expected.push_back(today);
  // max_days counts today, so 4 keeps today and the three days before it, while days 4 to 20 back
  // are removed with both their parts.
  for (int back = 1; back <= 3; ++back) {
    expected.push_back(DayName(now - back * kDay));
    expected.push_back(DayName(now - back * kDay) + ".1");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FileNames(root_), expected);
}

TEST_F(ZQLogTest, DayChangeStartsANewFileAndDropsTheOldestDay) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const std::time_t first = NoonToday();
  // The clock lambda holds its own reference, so the value outlives this test's variable if the
  // log still needs it. Being atomic, it may be read from another thread while the test moves the
  // time.
  auto now = std::make_shared<std::atomic<std::time_t>>(first);

  CZQLog log;
  ZQLogLimits limits;
  limits.max_days = 2;
  limits.clock = [now] { return now->load(); };
  log.SetLimits(limits);
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  EXPECT_EQ(fs::path(log.CurrentFile()).filename(), DayName(first));
  log(kLogLevelHttp).Write("day one");

  // Nothing else tells the log about the new day: the next Write must notice it through the clock
  // and change files before writing its line.
  now->store(first + kDay);
  log(kLogLevelHttp).Write("day two");
  EXPECT_EQ(fs::path(log.CurrentFile()).filename(), DayName(first + kDay));
  EXPECT_EQ(FileNames(root_),
            (std::vector<std::string>{DayName(first), DayName(first + kDay)}));

  // With max_days at 2 the third day pushes out the first; the day before the current one stays.
  now->store(first + 2 * kDay);
  log(kLogLevelHttp).Write("day three");
  EXPECT_EQ(FileNames(root_),
            (std::vector<std::string>{DayName(first + kDay),
                                      DayName(first + 2 * kDay)}));
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "day three");
}

TEST_F(ZQLogTest, FileThatCannotBeOpenedAtADayChangeIsTriedAgainLater) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const std::time_t first = NoonToday();
  auto now = std::make_shared<std::atomic<std::time_t>>(first);
  const fs::path dir = root_ / "Log";

  CZQLog log;
  ZQLogLimits limits;
  limits.clock = [now] { return now->load(); };
  log.SetLimits(limits);
  ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", true, false));
  log(kLogLevelHttp).Write("day one");

  // The directory is replaced by a plain file: the next day cannot open.
  fs::remove_all(dir);
  std::ofstream(dir) << "in the way";
  now->store(first + kDay);
  // Both lines are lost, but neither call may fail the caller or end the logging for good.
  log(kLogLevelHttp).Write("dropped one");
  log(kLogLevelHttp).Write("dropped two");

  fs::remove(dir);
  fs::create_directories(dir);
  // The directory is usable again, yet the clock has not moved since the failed opening, so the
  // log does not try again and this line is lost too.
  log(kLogLevelHttp).Write("dropped, retried too soon");
  // Two seconds later by the test clock, the next Write is allowed another try. The file then
  // holds "back" alone, which shows that dropped lines are not saved up and written later.
  now->store(first + kDay + 2);
  log(kLogLevelHttp).Write("back");
  const std::vector<Line> lines =
      ReadLines((dir / DayName(first + kDay)).string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "back");
}

// Waits, up to a generous deadline, until the file holds `count` lines.
std::vector<Line> AwaitLines(const std::string& path, size_t count) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<Line> lines = ReadLines(path);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    lines = ReadLines(path);
  }
  // After the deadline this returns whatever was found, so the caller's count check fails instead
  // of the test hanging.
  return lines;
}

// WriteText writes exactly the line Write("%s", text) writes: same level
// (also levels the engine does not use), same escaping, queued or written at
// once by the same rule, in the order of the calls. Several batches in a
// row go through the queue, whose storage is reused from batch to batch.
TEST_F(ZQLogTest, WriteTextWritesTheLineWriteWould) {
  // With 0 nothing is queued. With 60000 the writer thread has no part in a short test, so queued
  // lines reach the file through an immediate line or the Flush that ends the batch.
  for (const int interval_ms : {0, 60000}) {
    SCOPED_TRACE(interval_ms);
    CZQLog log;
    const fs::path dir = root_ / std::to_string(interval_ms);
    ASSERT_TRUE(log.storage(dir.string(), "ZQ", "BEKObj", true, false));
    log.SetFlushInterval(std::chrono::milliseconds(interval_ms));
    // Levels on both sides of the per-request level, 64: 256 and the largest int32_t are written
    // at once and must take the lines queued before them along, or the order checked below breaks.
    const std::pair<int32_t, std::string> writes[] = {
        {kLogLevelHttp, "Get URL: time=0 ms URL=http://h/a?pwd=*****"},
        {-7, "negative"},
        {kLogLevelAsync, "immediate"},
        {1, "tab\there\\"},
        {kLogLevelHttp, ""},
        {2147483647, "largest"},
    };
    std::vector<Line> expected;
    for (int batch = 0; batch < 3; ++batch) {
      for (const auto& [level, text] : writes) {
        log(level).Write("%s", text.c_str());
        // WriteText is given an rvalue, so it gets a copy; `text` is still needed for the expected
        // line and for the next batch.
        std::string copy = text;
        log(level).WriteText(std::move(copy));
        const std::string escaped =
            text == "tab\there\\" ? "tab\\x09here\\\\" : text;
        expected.push_back({level, escaped});
        expected.push_back({level, escaped});
      }
      // Without a level WriteText logs 0, as Write does. This makes 13 lines a batch, 39 in all.
      std::string unlevelled = "no level";
      log.WriteText(std::move(unlevelled));
      expected.push_back({0, "no level"});
      log.Flush();
    }
    const std::vector<Line> lines = ReadLines(log.CurrentFile());
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines[i].level, expected[i].level);
      EXPECT_EQ(lines[i].text, expected[i].text);
    }
  }
}

// With a flush interval, per-request lines reach the file by the writer
// thread, without a Flush, within a deadline; their order and stamps are
// those of their Writes.
TEST_F(ZQLogTest, QueuedLinesReachTheFileWithoutAFlush) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  log.SetFlushInterval(std::chrono::milliseconds(5));
  // None of these lines is above the per-request level, so none of them pushes the queue out by
  // being immediate.
  for (int i = 0; i < 50; ++i) log(kLogLevelHttp).Write("queued %d", i);
  const std::vector<Line> lines = AwaitLines(log.CurrentFile(), 50);
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(lines[i].level, 64);
    EXPECT_EQ(lines[i].text, "queued " + std::to_string(i));
  }
}

// A line above the per-request level is in the file when its Write returns,
// after every line queued before it; Flush writes the queue at once; the
// thread id is the writing thread's, not the writer's.
TEST_F(ZQLogTest, ImmediateLinesAndFlushKeepTheOrderOfWrites) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  // Long enough that the writer thread is not what empties the queue here.
  log.SetFlushInterval(std::chrono::milliseconds(60000));
  log(kLogLevelHttp).Write("first");
  log(kLogLevelHttp).Write("second");
  // This level is above the per-request one, so the call writes the two queued lines and then its
  // own, and the file can be read with no Flush.
  log(kLogLevelAsync).Write("third");
  std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_EQ(lines[2].text, "third");
  EXPECT_EQ(lines[2].level, 256);

  std::thread other([&] { log(kLogLevelHttp).Write("from another thread"); });
  // The join settles the order: the other thread's line is queued before "fourth" is.
  other.join();
  log(kLogLevelHttp).Write("fourth");
  log.Flush();
  lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].text, "from another thread");
  EXPECT_EQ(lines[4].text, "fourth");
  // The file is read again as raw text because ReadLines does not hand back the thread id.
  std::ifstream in(log.CurrentFile());
  std::vector<std::string> raw;
  for (std::string line; std::getline(in, line);) raw.push_back(line);
  ASSERT_EQ(raw.size(), 5u);
  const auto tid = [](const std::string& line) {
    // The stamp holds no bracket, so the first one opens the thread id. The returned piece keeps
    // that bracket, which makes no difference when two ids are compared.
    const size_t open = line.find('[');
    return line.substr(open, line.find(']') - open);
  };
  // Both lines came out through the same Flush, so different ids show that the id is taken when
  // Write is called.
  EXPECT_NE(tid(raw[3]), tid(raw[4]));
  EXPECT_EQ(tid(raw[0]), tid(raw[4]));
}

// A full queue is written by the Write that fills it: nothing is dropped,
// and lines of many threads at once all arrive, each thread's in its order.
TEST_F(ZQLogTest, AFullQueueIsWrittenAndNoLineIsLost) {
  CZQLog log;
  ASSERT_TRUE(log.storage(root_.string(), "ZQ", "BEKObj", true, false));
  log.SetFlushInterval(std::chrono::milliseconds(60000));
  constexpr int kThreads = 4;
  // Each thread writes a whole queue's worth, four in all. At most one can still be waiting after
  // the join, so at least three must already be in the file.
  constexpr int kPerThread = static_cast<int>(CZQLog::kMaxQueuedLines);
  std::vector<std::thread> threads;
  std::latch go(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        log(kLogLevelHttp).Write("t%d n%d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // More lines than the queue holds were written without a Flush.
  EXPECT_GE(
      ReadLines(log.CurrentFile()).size(),
      static_cast<size_t>(kThreads * kPerThread) - CZQLog::kMaxQueuedLines);
  // Brings out the remainder, so that from here on the count must be exact.
  log.Flush();
  const std::vector<Line> lines = ReadLines(log.CurrentFile());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const Line& line : lines) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.text.c_str(), "t%d n%d", &t, &n), 2);
    // Guards the index into `next` below; a stray number would read outside the vector.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // `next` holds the number due from each thread. Lines of different threads may mix freely, but
    // a lost, repeated or swapped line within one thread breaks its count.
    EXPECT_EQ(n, next[t]++);
  }
}

// Destroying the log, or giving it new storage, writes what is queued to
// the file it was written for.
TEST_F(ZQLogTest, QueuedLinesGoToTheirFileAtStorageAndDestruction) {
  const fs::path first = root_ / "first";
  const fs::path second = root_ / "second";
  std::string second_file;
  {
    CZQLog log;
    ASSERT_TRUE(log.storage(first.string(), "ZQ", "BEKObj", false, false));
    log.SetFlushInterval(std::chrono::milliseconds(60000));
    log(kLogLevelHttp).Write("for the first file");
    // The line still queued belongs to the first file, so it must be written there before the log
    // moves to the second.
    ASSERT_TRUE(log.storage(second.string(), "ZQ", "BEKObj", false, false));
    // Kept because the log is gone when the file is read: the end of the block destroys it, and
    // that is what must write the last queued line.
    second_file = log.CurrentFile();
    log(kLogLevelHttp).Write("for the second file");
  }
  const std::vector<Line> one = ReadLines((first / "ZQBEKObj.log").string());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "for the first file");
  const std::vector<Line> two = ReadLines(second_file);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "for the second file");
}

}  // namespace
}  // namespace bek
