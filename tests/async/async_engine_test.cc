// Asynchronous queries through the whole engine: the facade, the worker
// pool, the request manager as the poll manager's observer, and the sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/token_peak_mgr.h"
#include "async_fixture.h"
#include "engine/bek_obj_app.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"
#include "support/engine_fixture.h"
#include "support/request_xml.h"
#include "support/wait.h"
#include "threads/stop_token.h"
#include "tools/bek_cli_json.h"

namespace bek {
namespace {

using async_testing::Answer;
using async_testing::KeyAB;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::WaitUntil;

// One tick on a thread of its own, while the server holds the tick's answer
// behind `gate`. Finish (or the destructor) opens the gate and joins, so that
// a failed assertion never leaves the thread behind.
class HeldTick {
 public:
  HeldTick(CTokenPeakMgr& peak, std::shared_ptr<testing::Gate> gate)
      : gate_(std::move(gate)), thread_([&peak] { peak.OnTimer(); }) {}
  ~HeldTick() { Finish(); }
  HeldTick(const HeldTick&) = delete;
  HeldTick& operator=(const HeldTick&) = delete;
  void Finish() {
    gate_->Open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<testing::Gate> gate_;
  std::thread thread_;
};

// Holds every submission of `peak` once its answer is in and parsed, before
// the engine queues or delivers the token, until Release (or the
// destructor, which also removes the hold).
class HeldSubmissions {
 public:
  explicit HeldSubmissions(CTokenPeakMgr& peak)
      : peak_(peak), state_(std::make_shared<State>()) {
    peak_.SetSubmissionAnsweredHookForTesting([state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      ++state->held;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~HeldSubmissions() {
    Release();
    peak_.SetSubmissionAnsweredHookForTesting(nullptr);
  }
  HeldSubmissions(const HeldSubmissions&) = delete;
  HeldSubmissions& operator=(const HeldSubmissions&) = delete;

  // True once a submission has reached the hold.
  bool WaitForHeld() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return state_->held > 0; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool released = false;
  };
  CTokenPeakMgr& peak_;
  std::shared_ptr<State> state_;
};

class AsyncEngineTest : public testing::EngineTest {
 protected:
  // Long enough that the engine's poll timer never ticks during a test: the
  // tests drive the ticks themselves.
  static constexpr uint32_t kNoTickMs = 3600 * 1000;

  // Read when BEKInitData makes the poll manager.
  std::string SettingsToml() const override {
    return "[async]\npoll_interval_ms = " + std::to_string(PollIntervalMs()) +
           "\n";
  }

  virtual uint32_t PollIntervalMs() const { return kNoTickMs; }

  static std::string Query() { return RequestXml(4, {"s", "b", "a", "AB"}); }

  CTokenPeakMgr& Peak() { return *theApp().TokenMgr(); }

  // Queues a query answered "0010" with `query_id` and waits until the poll
  // manager follows it.
  void SubmitPending(const std::string& query_id, uint32_t cookie) {
    server_.Enqueue(Answer("0010", query_id));
    const size_t followed = Peak().QueuedCount();
    ASSERT_EQ(Exec(Query(), cookie), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return Peak().QueuedCount() > followed; }));
  }

  // Requests the server has seen for `page_and_query` (see Target).
  size_t Seen(const std::string& page_and_query) const {
    size_t count = 0;
    for (const auto& request : server_.Requests()) {
      if (request.target == Target(page_and_query)) ++count;
    }
    return count;
  }

  // Waits until the server has seen `page_and_query` `count` times.
  bool WaitForSeen(const std::string& page_and_query, size_t count = 1) {
    return WaitUntil([&] { return Seen(page_and_query) >= count; });
  }

  static std::string CheckOf(const std::string& qid) {
    return "asynccheck.aspx?SID=s&BID=b&AID=a&QID=" + qid;
  }
  static std::string CancelOf(const std::string& qid) {
    return "asynccancel.aspx?SID=s&BID=b&AID=a&QID=" + qid;
  }

  // Runs `call` on a thread of its own while the server holds its answers
  // behind `gate`, and returns how long it took; nullopt when it had not
  // returned within a generous bound. Then the gate is opened, so that the
  // call can end, and the call is waited for.
  template <typename Call>
  static std::optional<std::chrono::milliseconds> Timed(Call call,
                                                        testing::Gate& gate) {
    auto done = std::async(std::launch::async, [&call] {
      const auto start = std::chrono::steady_clock::now();
      call();
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      gate.Open();
      done.wait();
      return std::nullopt;
    }
    return done.get();
  }

  // Log lines written at the asynchronous-query level whose text is exactly
  // `message`. The log file is the process's: callers compare counts taken
  // before and after.
  static size_t AsyncLines(const std::string& message) {
    const std::string tail = "[256] " + message;
    size_t count = 0;
    for (const std::string& line : LogLines(message)) {
      if (line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        ++count;
      }
    }
    return count;
  }
};

TEST_F(AsyncEngineTest, QueuedCheckAccountReachesTheSink) {
  server_.Enqueue(ScriptedResponse::Ok("account ok"));
  ASSERT_EQ(Exec(RequestXml(1, {"S", "B", "A", "pw", "K"}), 21), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 1);
  EXPECT_EQ(r.cookie, 21u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, "account ok");
  EXPECT_EQ(r.length, 10);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].target,
            Target("checkacc.aspx?sid=S&bid=B&aid=A&pwd=pw&kpid=K"));
  // Not an asynchronous query: the poll manager follows nothing.
  EXPECT_EQ(Peak().QueuedCount(), 0u);
}

TEST_F(AsyncEngineTest, QueryAnsweredAtOnceIsDelivered) {
  server_.Enqueue(Answer("0000", "xyz"));
  ASSERT_EQ(Exec(Query(), 7), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 4);
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, KeyAB() + "xyz");
  EXPECT_EQ(r.length, 7);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].target,
            Target("asyncquery.aspx?SID=s&BID=b&AID=a&FID=AB"));
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  // Never polled.
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(sink_.Count(), 1u);
}

// A poll blocked on a server that does not answer holds up nothing but
// itself: queued commands the poll manager does not take, and a new query,
// are executed and delivered while the check is still waiting.
TEST_F(AsyncEngineTest, QueuedWorkDoesNotWaitForABlockedPoll) {
  SubmitPending("Q7", 7);
  auto gate = std::make_shared<testing::Gate>();
  server_.SetHandler([gate](const testing::RecordedRequest& r) {
    if (r.target.find("asynccheck") != std::string::npos) {
      return Answer("0010").HoldUntil(gate);
    }
    if (r.target.find("asyncquery") != std::string::npos) {
      return Answer("0000", "xyz");
    }
    return ScriptedResponse::Ok("done");
  });
  HeldTick tick(Peak(), gate);
  ASSERT_TRUE(WaitForSeen(CheckOf("Q7")));

  ASSERT_EQ(Exec(RequestXml(1, {"S", "B", "A", "pw", "K"}), 21), S_OK);
  ASSERT_EQ(Exec(RequestXml(10, {"S", "B"}), 22), S_OK);
  ASSERT_EQ(Exec(Query(), 23), S_OK);
  const bool delivered = sink_.WaitForResults(3);
  const bool still_blocked = !gate->IsOpen();
  tick.Finish();
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(still_blocked);
  std::vector<uint32_t> cookies;
  for (const auto& r : sink_.Results()) {
    cookies.push_back(r.cookie);
    EXPECT_EQ(r.result, Ok);
  }
  std::sort(cookies.begin(), cookies.end());
  EXPECT_EQ(cookies, (std::vector<uint32_t>{21, 22, 23}));
}

// The facade's calls return at once whatever the server does: with a
// submission, a check and a server cancellation all waiting on a server that
// does not answer, none of them waits for any of those exchanges. Withdrawn
// queries are dealt with when their exchanges end: nothing is delivered for
// them, and the ones the server still holds pending are cancelled there.
TEST_F(AsyncEngineTest, HostCallsReturnAtOnceWhateverTheServerDoes) {
  SubmitPending("QB", 2);
  SubmitPending("QC", 3);
  auto gate = std::make_shared<testing::Gate>();
  server_.SetHandler([gate](const testing::RecordedRequest& r) {
    ScriptedResponse answer = ScriptedResponse::Ok("done");
    if (r.target.find("asyncquery") != std::string::npos) {
      answer = Answer("0010", "QA");
    } else if (r.target.find("asynccheck") != std::string::npos) {
      answer = Answer("0010");
    } else if (r.target.find("asynccancel") != std::string::npos) {
      answer = Answer("0020");
    }
    return answer.HoldUntil(gate);
  });
  HeldTick tick(Peak(), gate);  // polls QB
  ASSERT_TRUE(WaitForSeen(CheckOf("QB")));
  ASSERT_EQ(Exec(Query(), 1), S_OK);
  ASSERT_TRUE(WaitForSeen("asyncquery.aspx?SID=s&BID=b&AID=a&FID=AB", 3));

  testing::RecordingSink other;
  uint32_t other_cookie = 0;
  struct Call {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } calls[] = {
      {"Cancel during the submission", [&] { return app_.Cancel(1); }, S_OK},
      {"Cancel during the check", [&] { return app_.Cancel(2); }, S_OK},
      {"ReleaseReq of a queued query", [&] { return app_.ReleaseReq(3); },
       S_OK},
      {"ExecReq",
       [&] {
         return Exec(RequestXml(1, {"S", "B", "A", "p", "K"}), 10);
       },
       S_OK},
      {"NewCookie",
       [&] {
         uint32_t cookie = 0;
         return app_.NewCookie(&cookie);
       },
       S_OK},
      {"AddNotifyInProc",
       [&] { return app_.AddNotifyInProc(&other, &other_cookie); }, S_OK},
      {"RemoveNotifyInProc",
       [&] { return app_.RemoveNotifyInProc(other_cookie); }, S_OK},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    int32_t result = -1;
    const auto took = Timed([&] { result = c.call(); }, *gate);
    ASSERT_TRUE(took.has_value());
    EXPECT_EQ(result, c.expected);
    // Generous against a loaded machine; such a call takes microseconds.
    EXPECT_LT(took->count(), 500);
  }
  // The queued query's cancellation reaches the server while every other
  // exchange still waits.
  ASSERT_TRUE(WaitForSeen(CancelOf("QC")));
  EXPECT_FALSE(gate->IsOpen());

  tick.Finish();
  // The submission answered "0010" after it was cancelled, the check "still
  // pending" after it was: both are cancelled on the server.
  EXPECT_TRUE(WaitForSeen(CancelOf("QA")));
  EXPECT_TRUE(WaitForSeen(CancelOf("QB")));
  ASSERT_TRUE(sink_.WaitForResults(1));
  ASSERT_TRUE(Peak().WaitForCancels(std::chrono::seconds(20)));
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(Peak().OnTimer(), 1);
  const auto results = sink_.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].cookie, 10u);
  EXPECT_EQ(results[0].cmd, 1);
}

// A request cancelled while its poll is in flight: Cancel returns at once;
// when the poll ends, nothing is delivered, and a query the server still
// holds pending is cancelled there.
TEST_F(AsyncEngineTest, CancelDuringAPollIsDealtWithWhenThePollEnds) {
  struct Case {
    const char* name;
    std::string status;
    bool cancelled_on_server;
  } cases[] = {
      {"data ready", "0000", false},
      {"still pending", "0010", true},
  };
  uint32_t cookie = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t query = ++cookie;
    const std::string qid = "Q" + std::to_string(query);
    SubmitPending(qid, query);
    auto gate = std::make_shared<testing::Gate>();
    server_.Enqueue(Answer(c.status, "xyz").HoldUntil(gate));
    if (c.cancelled_on_server) server_.Enqueue(Answer("0020"));
    HeldTick tick(Peak(), gate);
    ASSERT_TRUE(WaitForSeen(CheckOf(qid)));
    int32_t cancelled = -1;
    const auto took = Timed([&] { cancelled = app_.Cancel(query); }, *gate);
    const bool returned_while_held = !gate->IsOpen();
    tick.Finish();
    ASSERT_TRUE(took.has_value());
    EXPECT_TRUE(returned_while_held);
    EXPECT_EQ(cancelled, S_OK);
    ASSERT_TRUE(Peak().WaitForCancels(std::chrono::seconds(20)));
    EXPECT_EQ(Seen(CancelOf(qid)), c.cancelled_on_server ? 1u : 0u);
    EXPECT_EQ(Peak().QueuedCount(), 0u);
    EXPECT_EQ(sink_.Count(), 0u);
  }
}

TEST_F(AsyncEngineTest, QueryCancelledDuringItsSubmissionIsCancelledOnServer) {
  auto gate = std::make_shared<testing::Gate>();
  server_.Enqueue(Answer("0010", "Q9").HoldUntil(gate));
  server_.Enqueue(Answer("0020"));
  ASSERT_EQ(Exec(Query(), 9), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  // Cancel does not wait for the submission.
  int32_t cancelled = -1;
  const auto took = Timed([&] { cancelled = app_.Cancel(9); }, *gate);
  const bool returned_while_held = !gate->IsOpen();
  gate->Open();
  ASSERT_TRUE(took.has_value());
  EXPECT_TRUE(returned_while_held);
  EXPECT_EQ(cancelled, S_OK);
  ASSERT_TRUE(WaitForSeen(CancelOf("Q9")));
  ASSERT_TRUE(Peak().WaitForCancels(std::chrono::seconds(20)));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(AsyncEngineTest, PendingQueryIsPolledAndDeliveredAsACheck) {
  const size_t pending_lines = AsyncLines("Timer pending: Q7");
  const size_t ready_lines = AsyncLines("Timer Data ready: Q7");
  SubmitPending("Q7", 7);
  EXPECT_EQ(sink_.Count(), 0u);
  const std::string check = Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q7");
  for (int tick = 1; tick <= 2; ++tick) {
    SCOPED_TRACE(tick);
    server_.Enqueue(Answer("0010"));
    EXPECT_EQ(Peak().OnTimer(), 0);
    EXPECT_EQ(AsyncLines("Timer pending: Q7"), pending_lines + tick);
    EXPECT_EQ(server_.Requests().back().target, check);
    EXPECT_EQ(sink_.Count(), 0u);
  }
  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_EQ(Peak().OnTimer(), 0);
  EXPECT_EQ(AsyncLines("Timer Data ready: Q7"), ready_lines + 1);
  EXPECT_EQ(AsyncLines("Timer pending: Q7"), pending_lines + 2);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 5);
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, KeyAB() + "xyz");
  EXPECT_EQ(r.length, 7);
  ASSERT_EQ(server_.RequestCount(), 4u);
  EXPECT_EQ(server_.Requests().back().target, check);
  auto task = theApp().RequestMgr()->FindTask(7);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->IsFinished());
  // The token is gone.
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 4u);
}

// Unreachable: nothing listens on the port. Every call, a failed one too,
// writes its "Get URL" line, so the log shows each submission. The second
// failed submission gives the query up, and the sinks hear of it once.
TEST_F(AsyncEngineTest,
       SubmissionToUnreachableServerIsTriedOnceMoreThenReported) {
  testing::RefusingPort refusing;
  ASSERT_EQ(BEKConnect(refusing.HostPort().c_str(), kVirtualDir), 1);
  const std::string url = "URL=http://" + refusing.HostPort() +
                          "/vd/asyncquery.aspx?SID=s&BID=b&AID=a&FID=AB";
  const size_t submissions = LogLines(url).size();
  const size_t timer_lines = LogLines("Timer").size();
  ASSERT_EQ(Exec(Query(), 7), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return Peak().QueuedCount() == 1; }));
  EXPECT_EQ(LogLines(url).size(), submissions + 1);
  EXPECT_EQ(sink_.Count(), 0u);

  EXPECT_EQ(Peak().OnTimer(), 0);
  EXPECT_EQ(LogLines(url).size(), submissions + 2);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 4);
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, NoResponse);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(LogLines(url).size(), submissions + 2);
  EXPECT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(LogLines("Timer").size(), timer_lines);
  // Finished with its result: a release takes it off the list at once.
  auto task = theApp().RequestMgr()->FindTask(7);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->IsFinished());
  EXPECT_EQ(app_.ReleaseReq(7), S_OK);
  EXPECT_FALSE(theApp().RequestMgr()->FindTask(7));
}

// Every way the engine gives a queued query up, each reported once with the
// failed call's result code, or NotPerformed when the server refused or
// dropped the query.
TEST_F(AsyncEngineTest, GivenUpQueryIsReportedOnceWithItsResult) {
  struct Case {
    const char* name;
    std::vector<std::string> params;  // of the query
    std::vector<ScriptedResponse> answers;
    int32_t cmd;
    int32_t result;
    size_t requests;  // that the query made
  } cases[] = {
      {"http error twice",
       {"s", "b", "a", "AB"},
       {ScriptedResponse::Status(500), ScriptedResponse::Status(503)},
       4,
       HttpError,
       2},
      {"refused twice",
       {"s", "b", "a", "AB"},
       {Answer("9999"), Answer("9999")},
       4,
       NotPerformed,
       2},
      {"refused, then failed",
       {"s", "b", "a", "AB"},
       {Answer("9999"), ScriptedResponse::Status(500)},
       4,
       HttpError,
       2},
      {"dropped by a poll",
       {"s", "b", "a", "AB"},
       {Answer("0010", "QD"), Answer("0020")},
       5,
       NotPerformed,
       2},
      {"bad parameters", {"s", "b", "a", "A,B"}, {}, 4, BadParameters, 0},
      // Last: the allowed-account set it makes stays.
      {"account denied", {"s", "b", "a", "AB"}, {}, 4, AccountDenied, 0},
  };
  uint32_t cookie = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.result == AccountDenied) {
      ASSERT_EQ(Get(RequestXml(8, {"someone else", "1"})).result, Ok);
    }
    const uint32_t query = ++cookie;
    const size_t results = sink_.Count();
    const size_t requests = server_.RequestCount();
    for (const auto& answer : c.answers) server_.Enqueue(answer);
    ASSERT_EQ(Exec(RequestXml(4, c.params), query), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return Peak().QueuedCount() == 1; }));
    EXPECT_EQ(sink_.Count(), results);
    EXPECT_EQ(Peak().OnTimer(), 0);
    ASSERT_TRUE(sink_.WaitForResults(results + 1));
    const auto r = sink_.Results().back();
    EXPECT_EQ(r.cmd, c.cmd);
    EXPECT_EQ(r.cookie, query);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(server_.RequestCount(), requests + c.requests);
    // Exactly once: the query is gone.
    EXPECT_EQ(Peak().QueuedCount(), 0u);
    EXPECT_EQ(Peak().OnTimer(), 1);
    EXPECT_EQ(sink_.Count(), results + 1);
    EXPECT_EQ(server_.RequestCount(), requests + c.requests);
  }
}

// A query withdrawn while the exchange that gives it up is in flight is not
// reported: never a result after Cancel or ReleaseReq.
TEST_F(AsyncEngineTest, QueryWithdrawnWhileGivenUpIsNotReported) {
  struct Case {
    const char* name;
    bool release;
  } cases[] = {{"cancel", false}, {"release", true}};
  uint32_t cookie = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t query = ++cookie;
    server_.Enqueue(ScriptedResponse::Status(500));
    ASSERT_EQ(Exec(Query(), query), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return Peak().QueuedCount() == 1; }));
    auto gate = std::make_shared<testing::Gate>();
    const size_t requests = server_.RequestCount();
    server_.Enqueue(ScriptedResponse::Status(500).HoldUntil(gate));
    HeldTick tick(Peak(), gate);
    ASSERT_TRUE(server_.WaitForRequests(requests + 1));
    EXPECT_EQ(c.release ? app_.ReleaseReq(query) : app_.Cancel(query), S_OK);
    tick.Finish();
    EXPECT_EQ(Peak().QueuedCount(), 0u);
    EXPECT_EQ(Peak().OnTimer(), 1);
    EXPECT_EQ(sink_.Count(), 0u);
  }
}

// A check answered "withdrawn" is reported NotPerformed; the poll manager
// itself writes no line for it.
TEST_F(AsyncEngineTest, CheckAnsweredWithdrawnIsReportedNotPerformed) {
  SubmitPending("Q7", 7);
  const size_t lines = LogLines("").size();
  const size_t timer_lines = LogLines("Timer").size();
  server_.Enqueue(Answer("0020"));
  EXPECT_EQ(Peak().OnTimer(), 0);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].target, Target(CheckOf("Q7")));
  // Only the check's own "Get URL" line; no line of the poll manager.
  EXPECT_EQ(LogLines("").size(), lines + 1);
  EXPECT_EQ(LogLines("Timer").size(), timer_lines);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 2u);
  ASSERT_TRUE(sink_.WaitForResults(1));
  EXPECT_EQ(sink_.Results()[0].cookie, 7u);
  EXPECT_EQ(sink_.Results()[0].cmd, 5);
  EXPECT_EQ(sink_.Results()[0].result, NotPerformed);
}

TEST_F(AsyncEngineTest, TwoPendingQueriesArePolledInTurn) {
  SubmitPending("QA", 1);
  SubmitPending("QB", 2);
  server_.SetDefault(Answer("0010"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Peak().OnTimer(), 0);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::string> polled;
  for (size_t i = 2; i < requests.size(); ++i) {
    polled.push_back(requests[i].target);
  }
  const std::string a = Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=QA");
  const std::string b = Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=QB");
  EXPECT_EQ(polled, (std::vector<std::string>{a, b, a, b}));
  EXPECT_EQ(Peak().QueuedCount(), 2u);
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(AsyncEngineTest, TickWithNothingToPollMakesNoRequest) {
  const size_t lines = LogLines("").size();
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(LogLines("").size(), lines);
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(AsyncEngineTest, DataReadyNoticeChecksThePendingQueryAtOnce) {
  struct Case {
    const char* name;
    std::string status;
    std::string payload;
    int32_t result;
    std::string data;
  } cases[] = {
      {"ready", "0000", "xyz", Ok, KeyAB() + "xyz"},
      {"still pending", "0010", "", NotPerformed, ""},
  };
  uint32_t cookie = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t query_cookie = ++cookie;
    const uint32_t notice_cookie = ++cookie;
    const size_t notice_lines = AsyncLines("Data ready: Q7");
    const size_t results = sink_.Count();
    SubmitPending("Q7", query_cookie);
    const size_t requests = server_.RequestCount();
    server_.Enqueue(Answer(c.status, c.payload));
    ASSERT_EQ(Exec(RequestXml(7, {"Q7"}), notice_cookie), S_OK);
    ASSERT_TRUE(sink_.WaitForResults(results + 1));
    const auto r = sink_.Results().back();
    EXPECT_EQ(r.cmd, 5);
    EXPECT_EQ(r.cookie, query_cookie);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.length, static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(AsyncLines("Data ready: Q7"), notice_lines + 1);
    ASSERT_EQ(server_.RequestCount(), requests + 1);
    EXPECT_EQ(server_.Requests().back().target,
              Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q7"));
    EXPECT_EQ(Peak().QueuedCount(), 0u);
    // The notice itself is answered by nothing and left for the purge.
    auto notice = theApp().RequestMgr()->FindTask(notice_cookie);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(WaitUntil([&] { return notice->IsReleased(); }));
    EXPECT_EQ(sink_.Count(), results + 1);
  }
}

// A notice that comes while its query's submission is in flight, before the
// engine has queued the token under the id the answer carries, is applied
// when the submission ends: one check right away, one delivery with its
// result, and the token is gone.
TEST_F(AsyncEngineTest, NoticeRacingItsSubmissionIsAppliedOnce) {
  struct Case {
    const char* name;
    bool server_holds;  // else the answer is in and the engine holds it
    std::string status;
    std::string payload;
    int32_t result;
    std::string data;
  } cases[] = {
      {"answer held by the server", true, "0000", "xyz", Ok, KeyAB() + "xyz"},
      {"answer in, engine held", false, "0000", "xyz", Ok, KeyAB() + "xyz"},
      {"answer in, check still pending", false, "0010", "", NotPerformed, ""},
  };
  uint32_t cookie = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t query_cookie = ++cookie;
    const uint32_t notice_cookie = ++cookie;
    const std::string qid = "Q" + std::to_string(query_cookie);
    const size_t notice_lines = AsyncLines("Data ready: " + qid);
    const size_t results = sink_.Count();
    const size_t requests = server_.RequestCount();
    auto gate = std::make_shared<testing::Gate>();
    ScriptedResponse answer = Answer("0010", qid);
    if (c.server_holds) answer.HoldUntil(gate);
    server_.Enqueue(answer);
    server_.Enqueue(Answer(c.status, c.payload));
    std::optional<HeldSubmissions> held;
    if (!c.server_holds) held.emplace(Peak());

    ASSERT_EQ(Exec(Query(), query_cookie), S_OK);
    ASSERT_TRUE(server_.WaitForRequests(requests + 1));
    if (held) {
      ASSERT_TRUE(held->WaitForHeld());
    }
    ASSERT_EQ(Exec(RequestXml(7, {qid}), notice_cookie), S_OK);
    auto notice = theApp().RequestMgr()->FindTask(notice_cookie);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(WaitUntil([&] { return notice->IsReleased(); }));
    // Nothing to check yet: the token is still with its submission.
    EXPECT_EQ(server_.RequestCount(), requests + 1);
    EXPECT_EQ(sink_.Count(), results);

    gate->Open();
    if (held) held->Release();
    ASSERT_TRUE(sink_.WaitForResults(results + 1));
    const auto r = sink_.Results().back();
    EXPECT_EQ(r.cmd, 5);
    EXPECT_EQ(r.cookie, query_cookie);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.length, static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(AsyncLines("Data ready: " + qid), notice_lines + 1);
    ASSERT_EQ(server_.RequestCount(), requests + 2);
    EXPECT_EQ(server_.Requests().back().target, Target(CheckOf(qid)));
    auto query = theApp().RequestMgr()->FindTask(query_cookie);
    ASSERT_TRUE(query);
    EXPECT_TRUE(query->IsFinished());
    // The token is gone: no later poll, no second delivery.
    EXPECT_EQ(Peak().QueuedCount(), 0u);
    EXPECT_EQ(Peak().OnTimer(), 1);
    EXPECT_EQ(server_.RequestCount(), requests + 2);
    EXPECT_EQ(sink_.Count(), results + 1);
  }
}

// A notice kept for a submission in flight that does not end with a queued
// token of its id is dropped silently once the submission has ended: no
// check, no delivery, and it does not wait for a later query of that id.
TEST_F(AsyncEngineTest, NoticeKeptForASubmissionThatDoesNotMatchIsDropped) {
  struct Case {
    const char* name;
    std::string answered_id;
    bool cancel;  // the query, while its submission is in flight
  } cases[] = {
      {"answer carries another id", "QX", false},
      {"query cancelled meanwhile", "QN", true},
  };
  uint32_t cookie = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t query_cookie = ++cookie;
    const uint32_t notice_cookie = ++cookie;
    const uint32_t later_cookie = ++cookie;
    const size_t notice_lines = AsyncLines("Data ready: QN");
    const size_t queued = Peak().QueuedCount();
    const size_t requests = server_.RequestCount();
    const size_t cancels = Seen(CancelOf("QN"));
    HeldSubmissions held(Peak());
    server_.Enqueue(Answer("0010", c.answered_id));
    if (c.cancel) server_.Enqueue(Answer("0020"));
    ASSERT_EQ(Exec(Query(), query_cookie), S_OK);
    ASSERT_TRUE(held.WaitForHeld());
    ASSERT_EQ(Exec(RequestXml(7, {"QN"}), notice_cookie), S_OK);
    auto notice = theApp().RequestMgr()->FindTask(notice_cookie);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(WaitUntil([&] { return notice->IsReleased(); }));
    if (c.cancel) {
      ASSERT_EQ(app_.Cancel(query_cookie), S_OK);
    }
    held.Release();
    if (c.cancel) {
      ASSERT_TRUE(WaitForSeen(CancelOf("QN"), cancels + 1));
      ASSERT_TRUE(Peak().WaitForCancels(std::chrono::seconds(20)));
      EXPECT_EQ(server_.RequestCount(), requests + 2);
    } else {
      ASSERT_TRUE(
          WaitUntil([&] { return Peak().QueuedCount() == queued + 1; }));
      EXPECT_EQ(server_.RequestCount(), requests + 1);
    }
    // A later query answered with the notice's id is not checked for it.
    SubmitPending("QN", later_cookie);
    EXPECT_EQ(Seen(CheckOf("QN")), 0u);
    EXPECT_EQ(AsyncLines("Data ready: QN"), notice_lines);
    EXPECT_EQ(sink_.Count(), 0u);
    EXPECT_EQ(app_.Cancel(later_cookie), S_OK);
    ASSERT_TRUE(Peak().WaitForCancels(std::chrono::seconds(20)));
  }
}

// A notice that comes while a poll of its query is in flight is applied when
// the poll finds the query still pending: checked at once, not a poll
// interval later.
TEST_F(AsyncEngineTest, NoticeDuringAPollOfItsQueryIsAppliedWhenThePollEnds) {
  SubmitPending("Q7", 7);
  const size_t notice_lines = AsyncLines("Data ready: Q7");
  auto gate = std::make_shared<testing::Gate>();
  server_.Enqueue(Answer("0010").HoldUntil(gate));
  server_.Enqueue(Answer("0000", "xyz"));
  HeldTick tick(Peak(), gate);
  ASSERT_TRUE(WaitForSeen(CheckOf("Q7")));
  ASSERT_EQ(Exec(RequestXml(7, {"Q7"}), 8), S_OK);
  auto notice = theApp().RequestMgr()->FindTask(8);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(WaitUntil([&] { return notice->IsReleased(); }));
  EXPECT_EQ(Seen(CheckOf("Q7")), 1u);
  tick.Finish();
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 5);
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, KeyAB() + "xyz");
  EXPECT_EQ(Seen(CheckOf("Q7")), 2u);
  EXPECT_EQ(AsyncLines("Data ready: Q7"), notice_lines + 1);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(sink_.Count(), 1u);
}

TEST_F(AsyncEngineTest, NoticeWithTwoParametersIsAnsweredNotPerformed) {
  SubmitPending("Q7", 7);
  ASSERT_EQ(Exec(RequestXml(7, {"Q7", "x"}), 8), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  EXPECT_EQ(sink_.Results()[0].cmd, 7);
  EXPECT_EQ(sink_.Results()[0].cookie, 8u);
  EXPECT_EQ(sink_.Results()[0].result, NotPerformed);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(Peak().QueuedCount(), 1u);
}

TEST_F(AsyncEngineTest, CancelOfPendingQueryCancelsOnTheServer) {
  SubmitPending("Q7", 7);
  server_.Enqueue(Answer("0020"));
  EXPECT_EQ(app_.Cancel(7), S_OK);
  ASSERT_TRUE(Peak().WaitForCancels(std::chrono::seconds(20)));
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].target,
            Target("asynccancel.aspx?SID=s&BID=b&AID=a&QID=Q7"));
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(sink_.Count(), 0u);
}

// Cancel returns before the server hears of it; a shut-down right after it
// still lets a server that answers promptly receive the cancellation.
TEST_F(AsyncEngineTest, QueryCancelledJustBeforeFiniDataIsCancelledOnServer) {
  SubmitPending("Q7", 7);
  server_.Enqueue(Answer("0020").Delay(std::chrono::milliseconds(50)));
  EXPECT_EQ(app_.Cancel(7), S_OK);
  BEKFiniData();
  EXPECT_EQ(Seen(CancelOf("Q7")), 1u);
  EXPECT_EQ(sink_.Count(), 0u);
}

// A query whose submission failed is still at command 4: there is nothing to
// cancel on the server.
TEST_F(AsyncEngineTest, CancelOfQueryStillAtSubmissionSendsNothing) {
  server_.Enqueue(ScriptedResponse::Status(500));
  ASSERT_EQ(Exec(Query(), 7), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return Peak().QueuedCount() == 1; }));
  EXPECT_EQ(app_.Cancel(7), S_OK);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(sink_.Count(), 0u);
}

// The sink releases its request from inside the delivery, on the worker
// thread that holds the poll manager's lock.
TEST_F(AsyncEngineTest, SinkReleasingItsRequestInsideTheDeliveryGoesOn) {
  std::atomic<int32_t> released{-1};
  sink_.SetOnResult([&](const testing::DeliveredResult& r) {
    released = app_.ReleaseReq(r.cookie);
  });
  server_.Enqueue(Answer("0000", "xyz"));
  ASSERT_EQ(Exec(Query(), 7), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  ASSERT_TRUE(WaitUntil([&] { return released.load() != -1; }));
  EXPECT_EQ(released.load(), S_OK);
  // The engine still serves requests afterwards.
  sink_.SetOnResult(nullptr);
  server_.Enqueue(Answer("0000", "z"));
  ASSERT_EQ(Exec(Query(), 9), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(2));
  EXPECT_EQ(sink_.Results()[1].cookie, 9u);
}

// A submission blocked on a server that never answers does not hold up the
// shut-down: the worker's stop aborts the transfer.
TEST_F(AsyncEngineTest, FiniDataWhileASubmissionWaitsReturnsPromptly) {
  server_.SetDefault(ScriptedResponse::NoAnswer());
  ASSERT_EQ(Exec(Query(), 7), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  const int abandoned = AbandonedThreadCount();
  const auto start = std::chrono::steady_clock::now();
  BEKFiniData();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(3000));
  EXPECT_EQ(AbandonedThreadCount(), abandoned);
  EXPECT_EQ(theApp().TokenMgr(), nullptr);
}

// The engine's own poll timer, ticking every few milliseconds.
class AsyncEngineTimerTest : public AsyncEngineTest {
 protected:
  uint32_t PollIntervalMs() const override { return 20; }
};

// A poll on the timer thread blocked on a server that never answers does not
// hold up the shut-down: the timer's stop aborts the transfer.
TEST_F(AsyncEngineTimerTest, FiniDataWhileAPollWaitsReturnsPromptly) {
  server_.Enqueue(Answer("0010", "Q7"));
  server_.SetDefault(ScriptedResponse::NoAnswer());
  ASSERT_EQ(Exec(Query(), 7), S_OK);
  // The submission, then the timer's first poll, which gets no answer.
  ASSERT_TRUE(server_.WaitForRequests(2));
  EXPECT_EQ(server_.Requests()[1].target,
            Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q7"));
  const int abandoned = AbandonedThreadCount();
  const auto start = std::chrono::steady_clock::now();
  BEKFiniData();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(3000));
  EXPECT_EQ(AbandonedThreadCount(), abandoned);
  EXPECT_EQ(theApp().TokenMgr(), nullptr);
  EXPECT_EQ(sink_.Count(), 0u);
}

// The engine's statistics: a followed query counts until it is delivered,
// its result under the command it was delivered with, and every line about
// it names its cookie.
TEST_F(AsyncEngineTest, StatisticsFollowAQueryFromSubmissionToDelivery) {
  const auto figure = [](std::initializer_list<std::string_view> path) {
    std::string text(static_cast<size_t>(BEKGetStatistics(nullptr, 0)) + 4096,
                     '\0');
    text.resize(static_cast<size_t>(
        BEKGetStatistics(text.data(), static_cast<int>(text.size()))));
    cli::testing::Json json;
    EXPECT_TRUE(cli::testing::JsonReader(text).ReadDocument(&json)) << text;
    const cli::testing::Json* at = &json;
    for (std::string_view key : path) {
      at = at->Get(key);
      if (at == nullptr) return -1.0;
    }
    return at->number;
  };
  const double delivered_as_check = figure({"commands", "5", "results", "0"});
  const size_t polled = LogLines(CheckOf("QSTAT") + " cmd=5 cookie=31").size();
  const size_t ready = LogLines("Timer Data ready: QSTAT").size();
  const size_t submitted =
      LogLines("asyncquery.aspx?SID=s&BID=b&AID=a&FID=AB cmd=4 cookie=31")
          .size();
  SubmitPending("QSTAT", 31);
  EXPECT_EQ(figure({"async_queries"}), 1);
  EXPECT_EQ(figure({"listed_tasks"}), 1);
  EXPECT_EQ(LogLines("asyncquery.aspx?SID=s&BID=b&AID=a&FID=AB cmd=4 cookie=31")
                .size(),
            submitted + 1);

  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_EQ(Peak().OnTimer(), 0);
  ASSERT_TRUE(sink_.WaitForResults(1));
  EXPECT_EQ(figure({"async_queries"}), 0);
  EXPECT_EQ(figure({"commands", "5", "results", "0"}), delivered_as_check + 1);
  EXPECT_EQ(LogLines(CheckOf("QSTAT") + " cmd=5 cookie=31").size(), polled + 1);
  EXPECT_EQ(LogLines("Timer Data ready: QSTAT").size(), ready + 1);
}

}  // namespace
}  // namespace bek
