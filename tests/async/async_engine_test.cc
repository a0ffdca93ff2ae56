// Asynchronous queries through the whole engine: the facade, the worker
// pool, the request manager as the poll manager's observer, and the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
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

namespace bek {
namespace {

using async_testing::Answer;
using async_testing::KeyAB;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::WaitUntil;

class AsyncEngineTest : public testing::EngineTest {
 protected:
  // Long enough that the engine's poll timer never ticks during a test: the
  // tests drive the ticks themselves.
  static constexpr uint32_t kNoTickMs = 3600 * 1000;

  void SetUp() override {
    // Read when BEKInitData makes the poll manager.
    SetDefaultPollIntervalForTesting(PollIntervalMs());
    EngineTest::SetUp();
  }

  void TearDown() override {
    EngineTest::TearDown();
    SetDefaultPollIntervalForTesting(0);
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

TEST_F(AsyncEngineTest, CancelWaitingForADeliveringPollRemovesTheTask) {
  SubmitPending("Q4", 4);
  auto gate = std::make_shared<testing::Gate>();
  server_.Enqueue(Answer("0000", "xyz").HoldUntil(gate));
  std::thread tick([&] { Peak().OnTimer(); });
  ASSERT_TRUE(server_.WaitForRequests(2));
  // Cancel waits for the tick, which delivers the data and finishes the task.
  std::atomic<int32_t> cancelled{-1};
  std::thread canceller([&] { cancelled = app_.Cancel(4); });
  ASSERT_TRUE(WaitUntil([&] {
    auto task = theApp().RequestMgr()->FindTask(4);
    return task && task->IsCancelled();
  }));
  gate->Open();
  tick.join();
  canceller.join();
  EXPECT_EQ(cancelled.load(), S_OK);
  EXPECT_EQ(sink_.Count(), 1u);
  EXPECT_FALSE(theApp().RequestMgr()->FindTask(4));
}

TEST_F(AsyncEngineTest, QueryCancelledDuringItsSubmissionIsCancelledOnServer) {
  auto gate = std::make_shared<testing::Gate>();
  server_.Enqueue(Answer("0010", "Q9").HoldUntil(gate));
  server_.Enqueue(Answer("0020"));
  ASSERT_EQ(Exec(Query(), 9), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  // Cancel waits for the submission (it holds the poll manager's lock).
  std::atomic<int32_t> cancelled{-1};
  std::thread canceller([&] { cancelled = app_.Cancel(9); });
  ASSERT_TRUE(WaitUntil([&] {
    auto task = theApp().RequestMgr()->FindTask(9);
    return task && task->IsCancelled();
  }));
  gate->Open();
  canceller.join();
  EXPECT_EQ(cancelled.load(), S_OK);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].target,
            Target("asynccancel.aspx?SID=s&BID=b&AID=a&QID=Q9"));
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(AsyncEngineTest, PendingQueryIsPolledAndDeliveredAsACheck) {
  const size_t pending_lines = AsyncLines("Timer pending: Q7");
  const size_t ready_lines = AsyncLines("Timer Data ready: ");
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
  EXPECT_EQ(AsyncLines("Timer Data ready: "), ready_lines + 1);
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
// writes its "Get URL" line, so the log shows each submission.
TEST_F(AsyncEngineTest,
       SubmissionToUnreachableServerIsTriedOnceMoreThenDropped) {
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
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(LogLines(url).size(), submissions + 2);
  EXPECT_EQ(sink_.Count(), 0u);
  EXPECT_EQ(LogLines("Timer").size(), timer_lines);
  // The task was never finished; it stays listed until the client lets go.
  auto task = theApp().RequestMgr()->FindTask(7);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->IsFinished());
}

TEST_F(AsyncEngineTest, CheckAnsweredWithdrawnDropsTheTokenSilently) {
  SubmitPending("Q7", 7);
  const size_t lines = LogLines("").size();
  const size_t timer_lines = LogLines("Timer").size();
  server_.Enqueue(Answer("0020"));
  EXPECT_EQ(Peak().OnTimer(), 0);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].target,
            Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q7"));
  // Only the check's own "Get URL" line; no line of the poll manager.
  EXPECT_EQ(LogLines("").size(), lines + 1);
  EXPECT_EQ(LogLines("Timer").size(), timer_lines);
  EXPECT_EQ(Peak().OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(sink_.Count(), 0u);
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
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].target,
            Target("asynccancel.aspx?SID=s&BID=b&AID=a&QID=Q7"));
  EXPECT_EQ(Peak().QueuedCount(), 0u);
  EXPECT_EQ(Peak().OnTimer(), 1);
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

}  // namespace
}  // namespace bek
