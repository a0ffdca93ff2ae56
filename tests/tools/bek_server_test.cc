/*
 * Runs BekServer over loopback HTTP and compares its answers byte for byte, along with its log
 * lines, request records, counters and start and stop behaviour. Most tests share a fixture that
 * puts a fixed wall clock, a hand-moved steady clock and a log collector into ServerOptions,
 * starts the server, and sends each request with a new client. Options have to be complete before
 * StartServer takes them; later changes go through the running server or the manual clock. Server
 * threads call back into fixture state while the test thread uses it, so that state is atomic,
 * locked or constant. One test leaves the clocks at their defaults to show that a delayed query
 * also ripens in real time.
 */
#include "bek-server/bek_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bek-server/data_set.h"
#include "tools/bek_server_test_util.h"

namespace bek::server {
namespace {

using std::chrono::milliseconds;
using testing::Le16;
using testing::Le32;
using testing::RawExchange;
using testing::ReadLe16;
using testing::ReadLe32;
using testing::StatusBytes;

// 2030-06-15 12:34:56 local time: table answers made "now" expire at
// 20300615 12:44 with the default ten minutes.
std::chrono::system_clock::time_point FixedWallTime() {
  // std::tm counts years from 1900 and months from zero, so 5 below means June. The braces zero
  // the remaining fields before mktime reads them.
  std::tm local{};
  local.tm_year = 2030 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 15;
  local.tm_hour = 12;
  local.tm_min = 34;
  local.tm_sec = 56;
  // A negative value makes mktime work out whether daylight saving applies. A fixed 0 or 1 could
  // shift the result by an hour in some zones, and the expected 1244 expiry would no longer match.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Collects log lines; safe for the server's threads.
class LogCapture {
 public:
  // Runs on whichever server thread writes the log. The view is copied into an owned string, so
  // the stored line does not depend on the caller's buffer.
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    added_.notify_all();
  }

  // The lines once there are at least `count` (or after 10 s).
  std::vector<std::string> WaitFor(std::size_t count) {
    // The lock is held while checking and while copying, and released by the wait in between so
    // that Add can get in.
    std::unique_lock lock(mutex_);
    // The predicate covers lines that arrived before the call as well as spurious wakeups. A
    // timeout is not reported: the lines so far are returned, so callers check the size
    // themselves. The result can also hold more than count lines.
    added_.wait_for(lock, std::chrono::seconds(10),
                    [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Result of one request, with the transport outcome folded into http_status so that a refused
// connection can be compared like any other answer.
struct Answer {
  int http_status = 0;  // 0: no answer at all
  std::string body;
};

// Member order matters here: members are destroyed in reverse, so server_ goes before log_ and
// fake_ms_, which its callbacks reach through this. Moving server_ above them would let the
// callbacks outlive what they use.
class BekServerTest : public ::testing::Test {
 protected:
  // Sample data, fixed wall clock, a steady clock that moves only when
  // told, an async delay of 1000 ms on that clock, log lines captured.
  ServerOptions TestOptions() {
    // Starts from the default options, whose sample accounts the tests rely on: A1 with password
    // secret, A2 with hunter2 and A3 with a blank in its password. Tests change the returned copy
    // before starting a server.
    ServerOptions options;
    options.async_delay = milliseconds(1000);
    // The time is captured by value, so server threads return a ready constant and never run
    // mktime themselves.
    options.wall_now = [when = fixed_wall_time_] { return when; };
    // Reads the counter afresh on each call, so AdvanceClock takes effect in a server that is
    // already running.
    options.steady_now = [this] {
      return std::chrono::steady_clock::time_point(
          milliseconds(fake_ms_.load()));
    };
    options.log_sink = [this](std::string_view line) { log_.Add(line); };
    return options;
  }

  // Takes over the options and replaces an earlier server, if there is one. A failed ASSERT leaves
  // only this helper, not the calling test, which then goes on with a port_ that is not positive.
  void StartServer(ServerOptions options) {
    server_ = std::make_unique<BekServer>(std::move(options));
    std::string error;
    // Port 0 asks the system for a free port, so parallel test runs do not collide. The port
    // actually bound comes back as the result.
    port_ = server_->Start("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
  }

  void StartServer() { StartServer(TestOptions()); }

  // Builds a new client per call, so it can be used from several threads at once and no connection
  // is carried over from one request to the next.
  Answer Get(const std::string& target) {
    httplib::Client client("127.0.0.1", port_);
    // The targets are sent exactly as written.
    client.set_url_encode(false);
    // Longer than the delays the tests expect to sit through, yet finite, so a server that never
    // answers fails the test instead of hanging it.
    client.set_read_timeout(30, 0);
    auto result = client.Get(target.c_str());
    // A transport failure gives the default Answer: status 0 and an empty body. Tests that compare
    // only the body therefore still fail when nothing came back.
    if (!result) return {};
    return {result->status, result->body};
  }

  // Checks that the server still answers a plain request.
  void ExpectStillServing() {
    const Answer answer =
        Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K");
    EXPECT_EQ(answer.http_status, 200);
    EXPECT_EQ(answer.body, StatusBytes("0000", "account ok"));
  }

  // An atomic add, so a server thread reading the clock sees either the old or the new time.
  // Nothing sleeps: the next request simply finds the later time.
  void AdvanceClock(milliseconds by) { fake_ms_ += by.count(); }

  // Computed once, on the test thread: mktime rewrites the C library's
  // time-zone state, which the server's threads read.
  const std::chrono::system_clock::time_point fixed_wall_time_ =
      FixedWallTime();
  // Milliseconds on the manual steady clock. Only differences matter to the tests, which move it
  // forward from this start.
  std::atomic<int64_t> fake_ms_{1'000'000};
  LogCapture log_;
  std::unique_ptr<BekServer> server_;
  // Set by StartServer and, in the restart test, by hand; Get sends its requests here.
  int port_ = -1;
};

TEST_F(BekServerTest, CheckAccAnswersByteForByte) {
  // The expected string needs its explicit length of 18 (4 status, 4 length, 10 text) because it
  // contains zero bytes. It is written as two literals because a hex escape takes as many hex
  // digits as follow: joined up, the a and the two c of "account" would be swallowed by the last
  // \x00.
  StartServer();
  // Literal bytes once, to pin the layout: status, L = 10 little-endian,
  // payload.
  EXPECT_EQ(Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K").body,
            std::string("0000\x0a\x00\x00\x00"
                        "account ok",
                        18));

  // Wrong credentials are an ordinary 200 with a status in the body, while a malformed query is a
  // 400 with status 0003. The duplicate case shows that pwd and PWD count as one key, and the bare
  // path shows that sid is the first missing key to be reported.
  struct Case {
    const char* target;
    int http_status;
    std::string body;
  } cases[] = {
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=wrong&kpid=K", 200,
       StatusBytes("0001", "wrong password")},
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A9&pwd=secret&kpid=K", 200,
       StatusBytes("0002", "unknown account")},
      // Passwords are compared exactly.
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=SECRET&kpid=K", 200,
       StatusBytes("0001", "wrong password")},
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=&kpid=K", 200,
       StatusBytes("0001", "wrong password")},
      // Account ids are compared exactly.
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=a1&pwd=secret&kpid=K", 200,
       StatusBytes("0002", "unknown account")},
      // A password with blanks, sent as %20 and as '+'.
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A3&pwd=open%20sesame&kpid=K", 200,
       StatusBytes("0000", "account ok")},
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A3&pwd=open+sesame&kpid=K", 200,
       StatusBytes("0000", "account ok")},
      // Keys in any letter case, in any order, empty sid/bid/kpid values.
      {"/bek/checkacc.aspx?KPID=&PWD=secret&AID=A1&BID=&SID=", 200,
       StatusBytes("0000", "account ok")},
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret", 400,
       StatusBytes("0003", "missing key kpid")},
      {"/bek/checkacc.aspx", 400, StatusBytes("0003", "missing key sid")},
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&PWD=x&kpid=K", 400,
       StatusBytes("0003", "key pwd repeated")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = Get(c.target);
    EXPECT_EQ(answer.http_status, c.http_status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// Checks that the query is split at & and = before the percent escapes are decoded. Decoding first
// would turn one password into several parameters.
TEST_F(BekServerTest, PercentEncodedPasswordIsOneValue) {
  ServerOptions options = TestOptions();
  // Adds A4 beside the sample accounts. This has to happen before StartServer moves the options
  // away.
  options.data.accounts["A4"].password = "a&b=c%";
  StartServer(std::move(options));
  EXPECT_EQ(
      Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A4&pwd=a%26b%3Dc%25&kpid=K").body,
      StatusBytes("0000", "account ok"));
  // Unescaped, the password ends at the first &, so pwd is just "a". The leftover b=c% is taken as
  // an unknown key and ignored, which is why the answer is a wrong password and not a bad request.
  EXPECT_EQ(Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A4&pwd=a&b=c%&kpid=K").body,
            StatusBytes("0001", "wrong password"));
}

TEST_F(BekServerTest, ChangePasswordThenCheckWithTheNewOne) {
  StartServer();
  // A refused change must leave the old password in force, which the check after it confirms.
  EXPECT_EQ(
      Get("/bek/changepwd.aspx?SID=S&BID=B&AID=A1&oldpwd=bad&newpwd=n3w").body,
      StatusBytes("0001", "wrong password"));
  EXPECT_EQ(Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K").body,
            StatusBytes("0000", "account ok"));

  EXPECT_EQ(
      Get("/bek/"
          "changepwd.aspx?SID=S&BID=B&AID=A1&oldpwd=secret&newpwd=n3w%20pw")
          .body,
      StatusBytes("0000", "password changed"));
  // Both directions are tested: the new password is accepted, and the old one stops working at
  // once.
  EXPECT_EQ(
      Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=n3w%20pw&kpid=K").body,
      StatusBytes("0000", "account ok"));
  EXPECT_EQ(Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K").body,
            StatusBytes("0001", "wrong password"));
  // Another account is untouched.
  EXPECT_EQ(
      Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A2&pwd=hunter2&kpid=K").body,
      StatusBytes("0000", "account ok"));

  EXPECT_EQ(
      Get("/bek/changepwd.aspx?SID=S&BID=B&AID=A9&oldpwd=x&newpwd=y").body,
      StatusBytes("0002", "unknown account"));
  // The missing key is reported with 400 even though oldpwd is wrong too, so the query's form is
  // checked before the password.
  const Answer missing = Get("/bek/changepwd.aspx?SID=S&BID=B&AID=A1&oldpwd=x");
  EXPECT_EQ(missing.http_status, 400);
  EXPECT_EQ(missing.body, StatusBytes("0003", "missing key newpwd"));
}

TEST_F(BekServerTest, OpenPageAndSalesAuth) {
  StartServer();
  // pc has to be a whole decimal number that fits a signed 32-bit integer: negatives and zero
  // pass, while trailing letters, an empty value and 2147483648, one above the maximum, are
  // refused. An empty bid is accepted because the key is present.
  struct Case {
    const char* target;
    int http_status;
    std::string body;
  } cases[] = {
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=7&kpid=K", 200,
       StatusBytes("0000", "page 7 opened")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=-3&kpid=K", 200,
       StatusBytes("0000", "page -3 opened")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=0&kpid=K", 200,
       StatusBytes("0000", "page 0 opened")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A9&pc=7&kpid=K", 200,
       StatusBytes("0002", "unknown account")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=abc&kpid=K", 400,
       StatusBytes("0003", "pc must be a decimal number")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=12ab&kpid=K", 400,
       StatusBytes("0003", "pc must be a decimal number")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=&kpid=K", 400,
       StatusBytes("0003", "pc must be a decimal number")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=2147483648&kpid=K", 400,
       StatusBytes("0003", "pc must be a decimal number")},
      {"/bek/openpage.aspx?sid=S&bid=B&aid=A1&pc=7", 400,
       StatusBytes("0003", "missing key kpid")},
      {"/bek/salesauth.aspx?bid=B&sid=S", 200,
       StatusBytes("0000", "sales authorised")},
      {"/bek/salesauth.aspx?SID=S&BID=", 200,
       StatusBytes("0000", "sales authorised")},
      {"/bek/salesauth.aspx?bid=B", 400,
       StatusBytes("0003", "missing key sid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = Get(c.target);
    EXPECT_EQ(answer.http_status, c.http_status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(BekServerTest, Query2AnswersByteForByte) {
  StartServer();
  // The answer is a 16-byte header (status, date, time, record count, a zero word) followed by
  // records of a 4-byte id, a zero word, a length and the data. Here that makes 16 + (12 + 11) +
  // (12 + 7) = 58 bytes. BAL is shorter than its slot and is filled up with a zero byte.
  const std::string body =
      Get("/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=NAME,BAL").body;
  const std::string expected =
      std::string("0000") + Le32(20300615) + Le16(1244) + Le16(2) + Le32(0) +
      std::string("NAME", 4) + Le32(0) + Le32(11) + "Alice Smith" +
      std::string("BAL\0", 4) + Le32(0) + Le32(7) + "1024.50";
  EXPECT_EQ(body, expected);
  // The same in literal bytes for the header: 20300615 = 0x0135C347,
  // 1244 = 0x04DC.
  EXPECT_EQ(
      body.substr(0, 16),
      std::string("0000\x47\xc3\x35\x01\xdc\x04\x02\x00\x00\x00\x00\x00", 16));
}

TEST_F(BekServerTest, Query2ReturnsKnownFieldsInRequestOrder) {
  StartServer();
  // Walks the records by their own length fields and returns the ids. For NAME,BAL the offset goes
  // 16, 39, 58, which is the end of the body.
  auto records_of = [](const std::string& body) {
    std::vector<std::string> fields;
    std::size_t offset = 16;
    // The count is read as a signed 16-bit value, so a negative one skips the loop and shows up as
    // an offset that misses the end of the body.
    const int count = static_cast<int16_t>(ReadLe16(body, 10));
    for (int i = 0; i < count; ++i) {
      const std::string id = body.substr(offset, 4);
      // Cuts the zero padding off the id. A full four-letter id has no zero byte, so find returns
      // npos and substr keeps the whole id.
      fields.push_back(id.substr(0, id.find('\0')));
      offset += 12 + static_cast<std::size_t>(ReadLe32(body, offset + 8));
    }
    // Catches trailing bytes, a wrong count and a wrong length, none of which the list of ids
    // alone would reveal.
    EXPECT_EQ(offset, body.size());
    return fields;
  };
  // Unknown ids are left out without an error, empty items are skipped and a repeated id gives a
  // repeated record. Matching is exact, so neither a longer name, a shorter one nor another letter
  // case finds NAME.
  struct Case {
    const char* fields;
    std::vector<std::string> expected;
  } cases[] = {
      {"BAL,NAME", {"BAL", "NAME"}},
      {"NAME,XXXX,ADDR", {"NAME", "ADDR"}},
      {",NAME,,BAL,", {"NAME", "BAL"}},
      {"NAME,NAME", {"NAME", "NAME"}},
      {"NAMES,NAM,name", {}},
      {"KEY", {"KEY"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string body =
        Get(std::string("/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=") + c.fields)
            .body;
    // Stops the test before records_of reads header fields from a body that is too short to have
    // them.
    ASSERT_GE(body.size(), 16u);
    EXPECT_EQ(body.substr(0, 4), "0000");
    EXPECT_EQ(records_of(body), c.expected);
  }

  // Binary data arrives unchanged.
  EXPECT_EQ(Get("/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=KEY").body.substr(16),
            std::string("KEY\0", 4) + Le32(0) + Le32(5) +
                std::string("\x00\x01\x7f\x80\xff", 5));
  // An account with an empty table.
  EXPECT_EQ(
      Get("/bek/query2.aspx?SID=S&BID=B&AID=A3&FID=NAME").body,
      std::string("0000") + Le32(20300615) + Le16(1244) + Le16(0) + Le32(0));
}

TEST_F(BekServerTest, Query2RefusesUnknownAccountAndBadRequests) {
  StartServer();
  // This page reports an unknown account as 0001, where checkacc uses 0002. The expiry is still
  // filled in and the record count is zero.
  EXPECT_EQ(
      Get("/bek/query2.aspx?SID=S&BID=B&AID=A9&FID=NAME").body,
      std::string("0001") + Le32(20300615) + Le16(1244) + Le16(0) + Le32(0));
  const Answer missing = Get("/bek/query2.aspx?SID=S&BID=B&AID=A1");
  // A malformed request keeps the 16-byte header layout, but with date and time zero, rather than
  // the status and text form of the other pages.
  EXPECT_EQ(missing.http_status, 400);
  EXPECT_EQ(missing.body,
            std::string("0003") + Le32(0) + Le16(0) + Le16(0) + Le32(0));
}

TEST_F(BekServerTest, Query2ExpiryFollowsTheClockOrTheDataSet) {
  // The time is hours * 100 + minutes, so 12:34 plus twelve hours gives 00:34 on the next day,
  // written as 34. Adding 11 h 26 min gives 00:00, which would be 0 and becomes 1. A fixed expiry
  // overrides the computed one and is passed through unchanged, even when both parts are zero.
  struct Case {
    const char* name;
    std::chrono::minutes expiry;
    std::optional<Expiry> fixed;
    int32_t date;
    uint16_t time;
  } cases[] = {
      {"ten minutes", std::chrono::minutes(10), std::nullopt, 20300615, 1244},
      // Across midnight into the next day.
      {"next day", std::chrono::minutes(12 * 60), std::nullopt, 20300616, 34},
      // Exactly midnight would read as "expired"; it is moved on a minute.
      {"midnight", std::chrono::minutes(11 * 60 + 26), std::nullopt, 20300616,
       1},
      {"fixed", std::chrono::minutes(10), Expiry{20991231, 2359}, 20991231,
       2359},
      {"fixed zero", std::chrono::minutes(10), Expiry{0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = TestOptions();
    options.expiry = c.expiry;
    options.data.fixed_expiry = c.fixed;
    // Each case gets its own server, since the expiry settings are handed over at construction.
    // StartServer replaces the one left from the previous case.
    StartServer(std::move(options));
    const std::string body =
        Get("/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=CUR").body;
    ASSERT_GE(body.size(), 16u);
    EXPECT_EQ(ReadLe32(body, 4), c.date);
    EXPECT_EQ(ReadLe16(body, 8), c.time);
    server_->Stop();
  }
}

TEST_F(BekServerTest, AsyncQueryPendingThenReady) {
  StartServer();
  // Query ids count up from Q1 in a new server. Both queries are submitted at the same manual
  // time, so they fall due together.
  EXPECT_EQ(Get("/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=NAME").body,
            StatusBytes("0010", "Q1"));
  EXPECT_EQ(Get("/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=BAL").body,
            StatusBytes("0010", "Q2"));

  const std::string check = "/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=Q1";
  EXPECT_EQ(Get(check).body, std::string("0010\0\0\0\0", 8));
  // Tests the edge of the 1000 ms delay: at 999 ms the query is still pending, and one more
  // millisecond makes it ready, so the due moment itself counts as ready.
  AdvanceClock(milliseconds(999));
  EXPECT_EQ(Get(check).body, StatusBytes("0010", ""));
  AdvanceClock(milliseconds(1));
  EXPECT_EQ(Get(check).body, StatusBytes("0000", "Alice Smith"));
  // Checking again gives the data again.
  EXPECT_EQ(Get(check).body, StatusBytes("0000", "Alice Smith"));
  EXPECT_EQ(Get("/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=Q2").body,
            StatusBytes("0000", "1024.50"));
}

TEST_F(BekServerTest, AsyncQueryWithoutDelayAnswersAtOnce) {
  ServerOptions options = TestOptions();
  // With no delay the data comes back in the submission's own answer. No query is stored, so the
  // count stays at zero and there is no id to check later.
  options.async_delay = milliseconds(0);
  StartServer(std::move(options));
  EXPECT_EQ(Get("/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=ADDR").body,
            StatusBytes("0000", "1 High Street, Springfield"));
  EXPECT_EQ(server_->model().QueryCount(), 0u);
}

TEST_F(BekServerTest, AsyncCancelAndUnknownIds) {
  StartServer();
  // The query must be Q1 because the table below names it, and an ASSERT ends the test here if it
  // is not.
  ASSERT_EQ(Get("/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=NAME").body,
            StatusBytes("0010", "Q1"));
  // The order of these cases matters, as they share one server. A2's attempts come while Q1 is
  // still pending and must not change it; then A1 cancels, and the later cases rely on that.
  // Another account's query gets the same 9999 as an id that does not exist, so the answer does
  // not reveal that the query is there.
  struct Case {
    const char* target;
    int http_status;
    std::string body;
  } cases[] = {
      // Another account cannot see or cancel A1's query.
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A2&QID=Q1", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccancel.aspx?SID=S&BID=B&AID=A2&QID=Q1", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccancel.aspx?SID=S&BID=B&AID=A1&QID=Q1", 200,
       StatusBytes("0020", "")},
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=Q1", 200,
       StatusBytes("0020", "")},
      // Cancelling twice confirms again.
      {"/bek/asynccancel.aspx?SID=S&BID=B&AID=A1&QID=Q1", 200,
       StatusBytes("0020", "")},
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=Q2", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccancel.aspx?SID=S&BID=B&AID=A1&QID=Q2", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=%00%ff%0d%0a", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=q1", 200,
       StatusBytes("9999", "")},
      {"/bek/asynccheck.aspx?SID=S&BID=B&AID=A1", 400,
       StatusBytes("0003", "missing key qid")},
      {"/bek/asynccancel.aspx?SID=S&BID=B&QID=Q1", 400,
       StatusBytes("0003", "missing key aid")},
      // Submissions: one field only; unknown account or field ends the
      // query without data.
      {"/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=NAME,BAL", 400,
       StatusBytes("0003", "fid must name exactly one field")},
      {"/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=", 400,
       StatusBytes("0003", "fid must name exactly one field")},
      {"/bek/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=XXXX", 200,
       StatusBytes("0001", "")},
      {"/bek/asyncquery.aspx?SID=S&BID=B&AID=A9&FID=NAME", 200,
       StatusBytes("0001", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer answer = Get(c.target);
    EXPECT_EQ(answer.http_status, c.http_status);
    EXPECT_EQ(answer.body, c.body);
  }
  // A cancelled query stays cancelled once its time has come.
  AdvanceClock(milliseconds(5000));
  EXPECT_EQ(Get("/bek/asynccheck.aspx?SID=S&BID=B&AID=A1&QID=Q1").body,
            StatusBytes("0020", ""));
}

TEST(BekServerRealClockTest, AsyncQueryBecomesReadyAfterTheDelay) {
  ServerOptions options;
  // Short enough to keep the test quick. No clock is set here, so the delay runs on the server's
  // default clock and the test has to poll.
  options.async_delay = milliseconds(50);
  BekServer server(std::move(options));
  std::string error;
  const int port = server.Start("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  httplib::Client client("127.0.0.1", port);
  auto submitted =
      client.Get("/vdir/asyncquery.aspx?SID=S&BID=B&AID=A2&FID=NAME");
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->body, StatusBytes("0010", "Q1"));

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string body;
  // Leaves as soon as the answer is no longer pending. If the deadline passes first, body still
  // holds the pending answer and the comparison after the loop fails with it.
  while (std::chrono::steady_clock::now() < deadline) {
    auto checked =
        client.Get("/vdir/asynccheck.aspx?SID=S&BID=B&AID=A2&QID=Q1");
    ASSERT_TRUE(checked);
    body = checked->body;
    if (body != StatusBytes("0010", "")) break;
    // What is awaited is the server's own clock passing the delay (this
    // test runs it on real time; the others advance a manual clock): there
    // is no event to wait for, so the check is repeated at short steps.
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(body, StatusBytes("0000", "Bob Jones"));
}

TEST_F(BekServerTest, PagesAnswerUnderAnyVirtualDirectory) {
  StartServer();
  // The page is chosen by the last path segment, whatever the directories before it, without
  // regard to letter case and after decoding: %61 is the letter a.
  const char* targets[] = {
      "/bek/checkacc.aspx", "/a/b/c/checkacc.aspx", "/checkacc.aspx",
      "//checkacc.aspx",    "/BEK/CheckAcc.ASPX",   "/bek/check%61cc.aspx",
  };
  for (const char* path : targets) {
    SCOPED_TRACE(path);
    const Answer answer =
        Get(std::string(path) + "?sid=S&bid=B&aid=A1&pwd=secret&kpid=K");
    EXPECT_EQ(answer.http_status, 200);
    EXPECT_EQ(answer.body, StatusBytes("0000", "account ok"));
  }
}

TEST_F(BekServerTest, HostileRequestsGetAnErrorAndTheServerKeepsServing) {
  StartServer();
  // The 404 targets lack a known page name with the .aspx ending in the last segment. The
  // 10000-character queries exceed the length limit, while 4000 commas stay under it and amount to
  // a list of empty field ids, a valid request for nothing.
  struct Case {
    std::string target;
    int http_status;
  } cases[] = {
      {"/bek/unknown.aspx?sid=S", 404},
      {"/bek/checkacc", 404},
      {"/bek/checkacc.asp", 404},
      {"/", 404},
      {"/bek/.aspx", 404},
      {"/bek/checkacc.aspx/more", 404},
      {"/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=" + std::string(10000, 'N'),
       414},
      {"/bek/checkacc.aspx?sid=" + std::string(10000, 'x'), 414},
      {"/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=" + std::string(4000, ','),
       200},
      {"/bek/checkacc.aspx?%zz=%&&&=&sid=%%%", 400},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters, since some targets run to 10000.
    SCOPED_TRACE(c.target.substr(0, 60));
    EXPECT_EQ(Get(c.target).http_status, c.http_status);
    ExpectStillServing();
  }

  // Requests the HTTP client would not send.
  struct RawCase {
    // An empty status_line_start accepts whatever comes back, even nothing. Those cases only
    // require that the server goes on answering afterwards.
    const char* name;
    std::string request;
    const char* status_line_start;
    bool half_close;
  } raw_cases[] = {
      {"post",
       "POST /bek/checkacc.aspx HTTP/1.1\r\nHost: x\r\n"
       "Content-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 405", false},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400", false},
      {"no target", "GET\r\n\r\n", "HTTP/1.1 400", false},
      {"huge header",
       "GET /bek/checkacc.aspx HTTP/1.1\r\nX: " + std::string(20000, 'h') +
           "\r\n\r\n",
       "", false},
      {"truncated", "GET /bek/checkacc.aspx?sid=S&bid", "", true},
      {"empty", "", "", true},
  };
  for (const RawCase& c : raw_cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = RawExchange(port_, c.request, c.half_close);
    // rfind with position 0 can match only at the start, so it serves as a prefix test. An empty
    // prefix matches an empty reply as well.
    EXPECT_EQ(reply.rfind(c.status_line_start, 0), 0u) << reply.substr(0, 80);
    ExpectStillServing();
  }
}

TEST_F(BekServerTest, LogsOneLinePerRequestWithPasswordsMasked) {
  StartServer();
  Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K");
  Get("/bek/changepwd.aspx?SID=S&BID=B&AID=A2&oldpwd=hunter2&newpwd=n3w");
  Get("/bek/nothing.aspx");
  Get("/bek/query2.aspx?SID=S&BID=B&AID=A1&FID=NAME");
  // Waits for the lines because an answer can reach the client before its line is written.
  const std::vector<std::string> lines = log_.WaitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  // A line is written once its answer has gone out, so two requests on
  // fresh connections may log in either order: match each expected line
  // against all of them.
  auto logged = [&lines](std::string_view tail) {
    for (const std::string& line : lines) {
      if (line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  };
  // Each tail starts with a blank, so it has to begin right after the time stamp's separator or
  // another whole word. Keys appear as the client wrote them, SID or sid, and masking covers pwd,
  // oldpwd and newpwd.
  for (std::string_view tail :
       {" checkacc sid=S bid=B aid=A1 pwd=*** kpid=K -> 200 0000",
        " changepwd SID=S BID=B AID=A2 oldpwd=*** newpwd=*** -> 200 0000",
        " GET /bek/nothing.aspx -> 404",
        " query2 SID=S BID=B AID=A1 FID=NAME -> 200 0000"}) {
    EXPECT_TRUE(logged(tail)) << tail;
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("n3w"), std::string::npos) << line;
    // "yyyy-mm-dd hh:mm:ss.mmm " first.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[19], '.');
  }
}

TEST_F(BekServerTest, EachRequestIsReportedBeforeItsAnswerAsItsLogLine) {
  std::mutex mutex;
  std::vector<RequestRecord> records;
  ServerOptions options = TestOptions();
  // Runs on a server thread, hence the lock around the vector that the test thread reads.
  options.on_request = [&](const RequestRecord& record) {
    std::lock_guard lock(mutex);
    records.push_back(record);
  };
  StartServer(std::move(options));
  struct Case {
    std::string target;
    const char* page;
    const char* what_start;
    int http_status;
    const char* status;
  } cases[] = {
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K", "checkacc",
       "checkacc sid=S bid=B aid=A1 pwd=*** kpid=K", 200, "0000"},
      {"/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=wrong&kpid=K", "checkacc",
       "checkacc sid=S", 200, "0001"},
      {"/v/query2.aspx?SID=S&BID=B&AID=A1&FID=NAME", "query2",
       "query2 SID=S BID=B AID=A1 FID=NAME", 200, "0000"},
      {"/bek/nothing.aspx", "", "GET /bek/nothing.aspx", 404, ""},
      // Refused by the HTTP server before any page is looked at.
      {"/bek/query2.aspx?FID=" + std::string(10000, 'N'), "", "GET ", 414, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what_start);
    // The request has to finish before the mutex is taken below. The callback needs the same mutex
    // on a server thread, so holding it across Get would block the answer being waited for.
    const Answer answer = Get(c.target);
    EXPECT_EQ(answer.http_status, c.http_status);
    // No waiting: the record was made before the answer went out.
    std::lock_guard lock(mutex);
    // Exactly one record per request so far. The ASSERT also guards the index on the next line.
    ASSERT_EQ(records.size(), i + 1);
    const RequestRecord& record = records[i];
    EXPECT_EQ(record.page, c.page);
    EXPECT_EQ(record.what.rfind(c.what_start, 0), 0u) << record.what;
    EXPECT_EQ(record.http_status, c.http_status);
    EXPECT_EQ(record.status, c.status);
  }
  // The log line of each is its record's text after the time stamp
  // ("yyyy-mm-dd hh:mm:ss.mmm ").
  const std::vector<std::string> lines = log_.WaitFor(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The time stamp with its trailing blank is 10 + 1 + 12 + 1 = 24 characters, so the rest of
    // the line starts at index 24.
    EXPECT_EQ(lines[i].substr(24), records[i].Text());
  }
  EXPECT_EQ(records[0].Text(),
            "checkacc sid=S bid=B aid=A1 pwd=*** kpid=K -> 200 0000");
  EXPECT_EQ(records[3].Text(), "GET /bek/nothing.aspx -> 404");
}

TEST_F(BekServerTest, HandledCountIsUpBeforeTheAnswerArrives) {
  StartServer();
  EXPECT_EQ(server_->HandledCount(), 0u);
  // The count is compared straight after Get with no waiting, which holds only if the server
  // raises it before it sends the answer.
  for (uint64_t n = 1; n <= 3; ++n) {
    Get("/bek/salesauth.aspx?bid=B&sid=S");
    EXPECT_EQ(server_->HandledCount(), n);
  }
  // Refused by the library before any handler: not counted.
  Get("/bek/query2.aspx?FID=" + std::string(10000, 'N'));
  EXPECT_EQ(server_->HandledCount(), 3u);
}

TEST_F(BekServerTest, RequestsTheLibraryRefusesAreLoggedToo) {
  StartServer();
  Get("/bek/query2.aspx?FID=" + std::string(10000, 'N'));
  // The request line starts with unprintable bytes and has no usable target. The log shows the
  // bytes as \x escapes and puts a dash in the target's place.
  RawExchange(port_, "\x01\x02 x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> lines = log_.WaitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  // Each line is written after its answer went out, so the second request
  // may be logged first.
  if (lines[0].find(" -> 414") == std::string::npos) {
    std::swap(lines[0], lines[1]);
  }
  EXPECT_NE(lines[0].find(" -> 414"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" \\x01\\x02 - -> 400"), std::string::npos)
      << lines[1];
}

TEST_F(BekServerTest, LogLinesStayShortAndPrintable) {
  StartServer();
  // The sid decodes to a carriage return and a line feed, which must be logged as escapes so that
  // one request stays one line. The bid of 5000 bytes is under the request limit but has to be
  // shortened in the log, with its full size noted. PWD in capitals is masked too.
  Get("/bek/checkacc.aspx?sid=%0d%0aFAKE&bid=" + std::string(5000, 'b') +
      "&aid=A1&PWD=secret&kpid=K");
  const std::vector<std::string> lines = log_.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sid=\\x0d\\x0aFAKE"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("...(5000 bytes)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("PWD=***"), std::string::npos) << lines[0];
  EXPECT_LT(lines[0].size(), 300u);
}

TEST_F(BekServerTest, LatencyDelaysEveryAnswerAndStopCutsItShort) {
  ServerOptions options = TestOptions();
  options.latency = milliseconds(100);
  StartServer(std::move(options));
  // Measured on the real steady clock, because the latency is waited out in real time and the
  // manual clock stands still here.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/bek/salesauth.aspx?bid=B&sid=S").http_status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));

  // A request waiting out a very long latency does not hold Stop up.
  server_->SetLatency(std::chrono::minutes(10));
  // Sent from a second thread because the call does not return until the answer comes or the
  // connection ends. Its result is not checked: Stop may cut the request off.
  std::thread waiting([this] { Get("/bek/salesauth.aspx?bid=B&sid=S"); });
  // The second request is counted just before its handler waits out the
  // latency (a Stop that comes in between ends that wait at once).
  ASSERT_TRUE(server_->WaitForHandled(2, std::chrono::seconds(30)));
  ASSERT_EQ(server_->HandledCount(), 2u);
  const auto stop_start = std::chrono::steady_clock::now();
  server_->Stop();
  waiting.join();
  // The bound is generous for slow machines but far below the ten minutes that Stop would take if
  // it waited the latency out.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start,
            std::chrono::seconds(60));
  EXPECT_FALSE(server_->running());
}

TEST_F(BekServerTest, RestartKeepsTheModelAndStopIsIdempotent) {
  StartServer();
  // Changes the model so that the restart has something to prove: a server that reloaded its data
  // would expect the password secret again.
  ASSERT_EQ(
      Get("/bek/changepwd.aspx?SID=S&BID=B&AID=A1&oldpwd=secret&newpwd=two")
          .body,
      StatusBytes("0000", "password changed"));
  server_->Stop();
  server_->Stop();
  EXPECT_EQ(server_->port(), -1);
  // Status 0 means that nothing answered, so the old port is really closed and not just refusing
  // requests.
  EXPECT_EQ(Get("/bek/salesauth.aspx?bid=B&sid=S").http_status, 0);

  std::string error;
  // The new run may get a different port, so port_ is updated before Get is used again.
  port_ = server_->Start("127.0.0.1", 0, &error);
  ASSERT_GT(port_, 0) << error;
  EXPECT_EQ(server_->port(), port_);
  EXPECT_EQ(Get("/bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=two&kpid=K").body,
            StatusBytes("0000", "account ok"));
  // A second Start on a running server fails with -1 and an error text.
  EXPECT_EQ(server_->Start("127.0.0.1", 0, &error), -1);
  EXPECT_EQ(error, "server already running");
}

TEST_F(BekServerTest, StartFailsOnAPortInUse) {
  StartServer();
  BekServer second;
  std::string error;
  // The first server still holds this port, so the bind fails and the reason is given in error.
  EXPECT_EQ(second.Start("127.0.0.1", port_, &error), -1);
  EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;
  // 70000 is above 65535, the highest port number, and fails with -1 as well. The first server
  // must not be disturbed by either attempt.
  EXPECT_EQ(second.Start("127.0.0.1", 70000, &error), -1);
  ExpectStillServing();
}

TEST_F(BekServerTest, ConcurrentClientsSeeAConsistentModel) {
  ServerOptions options = TestOptions();
  options.async_delay = milliseconds(0);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  for (int t = 0; t < kThreads; ++t) {
    // Adds T0 to T5, one account per thread, all starting with the password p0.
    options.data.accounts["T" + std::to_string(t)].password = "p0";
  }
  StartServer(std::move(options));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    // Mismatches are counted in an atomic and checked on the test thread after the joins.
    threads.emplace_back([this, t, &failures] {
      // Each thread owns one account and changes its password back and
      // forth; every answer must match what that thread last set.
      const std::string account = "T" + std::to_string(t);
      std::string password = "p0";
      for (int round = 1; round <= kRounds; ++round) {
        const std::string next = "p" + std::to_string(round);
        const std::string prefix =
            "/v/changepwd.aspx?SID=S&BID=B&AID=" + account + "&oldpwd=";
        // Each change gives the last password as oldpwd, so round 1 goes from p0 to p1 and round
        // 20 ends at p20. A lost or mixed-up update makes the following requests fail too.
        if (Get(prefix + password + "&newpwd=" + next).body !=
            StatusBytes("0000", "password changed")) {
          ++failures;
        }
        password = next;
        if (Get("/v/checkacc.aspx?sid=S&bid=B&aid=" + account +
                "&pwd=" + password + "&kpid=K")
                .body != StatusBytes("0000", "account ok")) {
          ++failures;
        }
        // A read of the shared account A1 that runs among the other threads' password changes.
        // With the delay at zero the data comes back directly.
        if (Get("/v/asyncquery.aspx?SID=S&BID=B&AID=A1&FID=CUR").body !=
            StatusBytes("0000", "EUR")) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads, 20 rounds and 3 requests per round make 360 lines. Comparing the size for
  // equality rejects both lost and surplus lines.
  EXPECT_EQ(log_.WaitFor(kThreads * kRounds * 3).size(),
            static_cast<std::size_t>(kThreads * kRounds * 3));
}

}  // namespace
}  // namespace bek::server
