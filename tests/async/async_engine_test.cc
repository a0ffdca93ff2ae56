// Asynchronous queries through the whole engine: the facade, the worker
// pool, the request manager as the poll manager's observer, and the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <memory>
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
};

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
  // The log file is the process's; count what this test adds.
  const size_t pending_lines = LogLines("Timer pending: Q7").size();
  const size_t ready_lines = LogLines("Timer Data ready: ").size();
  SubmitPending("Q7", 7);
  EXPECT_EQ(sink_.Count(), 0u);
  // The ticks are driven here; the engine's own timer is 5 s away.
  server_.Enqueue(Answer("0010"));
  EXPECT_EQ(Peak().OnTimer(), 0);
  EXPECT_EQ(LogLines("Timer pending: Q7").size(), pending_lines + 1);
  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_EQ(Peak().OnTimer(), 0);
  EXPECT_EQ(LogLines("Timer Data ready: ").size(), ready_lines + 1);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 5);
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, KeyAB() + "xyz");
  EXPECT_EQ(server_.Requests().back().target,
            Target("asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q7"));
}

TEST_F(AsyncEngineTest, DataReadyNoticeDeliversThePendingQuery) {
  const size_t notice_lines = LogLines("Data ready: Q7").size();
  SubmitPending("Q7", 7);
  server_.Enqueue(Answer("0000", "xyz"));
  ASSERT_EQ(Exec(RequestXml(7, {"Q7"}), 8), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const auto r = sink_.Results()[0];
  EXPECT_EQ(r.cmd, 5);
  EXPECT_EQ(r.cookie, 7u);
  EXPECT_EQ(r.result, Ok);
  EXPECT_EQ(r.data, KeyAB() + "xyz");
  EXPECT_EQ(LogLines("Data ready: Q7").size(), notice_lines + 1);
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Peak().QueuedCount(), 0u);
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

}  // namespace
}  // namespace bek
