/*
 * Exercises the token manager against a scripted server, with ticks driven by hand except in the
 * last fixture. Claim submits a query (command 4) in the calling thread; an answer of "0010" turns
 * the task into a check (command 5) and leaves a token in the queue, where OnTimer polls it until
 * it is delivered to the attached observers or given up. A notice (command 7) or CancelFor takes a
 * token out of turn. Answers are consumed in the order they were enqueued, so a test scripts them
 * before the call that sends the request.
 */
#include "async/token_peak_mgr.h"

#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_fixture.h"
#include "request/bek_task.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

using async_testing::Answer;
using async_testing::AsyncFixture;
using async_testing::Delivery;
using async_testing::KeyAB;
using async_testing::RecordingObserver;
using testing::ScriptedResponse;

// A started manager whose timer never ticks by itself; the tests call
// OnTimer. One recording observer is attached.
class TokenPeakMgrTest : public AsyncFixture {
 protected:
  // The base fixture comes up first because the manager talks to its server. If Start fails,
  // ASSERT_TRUE ends the set-up and googletest skips the test body, so no test runs against a
  // manager that is not started.
  void SetUp() override {
    AsyncFixture::SetUp();
    ASSERT_TRUE(peak_->Start());
    peak_->Attach(&observer_);
  }

  // Stop comes before the base tear-down, so the manager is finished with the server while the
  // base fixture still stands. Tests that have already called Stop need no special case, since a
  // repeated call changes nothing.
  void TearDown() override {
    peak_->Stop();
    AsyncFixture::TearDown();
  }

  // Submits a query for `field` answered "0010" with `query_id`.
  std::unique_ptr<CBEKTask> SubmitPending(const std::string& query_id,
                                          uint32_t cookie = 11) {
    // The answer has to be scripted before Claim, since Claim sends the request itself before it
    // returns; that is why the command is already 5 afterwards. The caller owns the task and has
    // to hold it as long as a token may refer to it, because the manager is given just the raw
    // pointer.
    auto task = MakeTask(4, "AB", cookie);
    server_.Enqueue(Answer("0010", query_id));
    EXPECT_TRUE(peak_->Claim(task.get()));
    EXPECT_EQ(task->GetCmd(), 5);
    return task;
  }

  // Must be declared before observer_, whose initialiser reads peak_.get(). Members are built in
  // declaration order, so with the two swapped the observer would be given the value of a pointer
  // that does not exist yet.
  std::unique_ptr<CTokenPeakMgr> peak_ =
      std::make_unique<CTokenPeakMgr>(kNoTickMs);
  RecordingObserver observer_{peak_.get()};
};

TEST_F(TokenPeakMgrTest, PendingQueryIsPolledUntilReady) {
  auto task = SubmitPending("Q7");
  EXPECT_TRUE(observer_.Deliveries().empty());
  EXPECT_EQ(peak_->QueuedCount(), 1u);

  // One tick consumes one answer and makes one check. OnTimer gives 0 when it had a token to work
  // on, whatever the server said, and 1 when the queue was empty.
  server_.Enqueue(Answer("0010"));
  EXPECT_EQ(peak_->OnTimer(), 0);
  EXPECT_EQ(LogLines("Timer pending: Q7"), 1);
  server_.Enqueue(Answer("0010"));
  EXPECT_EQ(peak_->OnTimer(), 0);
  EXPECT_EQ(LogLines("Timer pending: Q7"), 2);
  EXPECT_TRUE(observer_.Deliveries().empty());
  EXPECT_FALSE(task->IsFinished());

  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_EQ(peak_->OnTimer(), 0);
  EXPECT_EQ(LogLines("Timer Data ready: "), 1);
  ASSERT_EQ(observer_.Deliveries().size(), 1u);
  const Delivery d = observer_.Deliveries()[0];
  EXPECT_EQ(d.cmd, 5);
  EXPECT_EQ(d.cookie, 11u);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.data, KeyAB() + "xyz");
  // Four key bytes ("AB" padded with zeros) plus the three bytes of "xyz".
  EXPECT_EQ(d.length, 7);
  EXPECT_TRUE(task->IsFinished());
  EXPECT_EQ(peak_->QueuedCount(), 0u);

  EXPECT_EQ(Targets(),
            (std::vector<std::string>{QueryTarget(), CheckTarget("Q7"),
                                      CheckTarget("Q7"), CheckTarget("Q7")}));
  // The token is gone: the next tick finds nothing.
  EXPECT_EQ(peak_->OnTimer(), 1);
  // One submission and three checks make four; the tick after the delivery adds none.
  EXPECT_EQ(server_.RequestCount(), 4u);
}

// Both "0000" and "0001" end a query at the submission itself. The delivery shows command 4
// because no pending answer has turned the task into a check. Without payload the length is 0: the
// key is not delivered on its own.
TEST_F(TokenPeakMgrTest, SubmissionWithDataIsDeliveredAtOnce) {
  struct Case {
    const char* name;
    std::string status;
    std::string payload;
    std::string data;
  } cases[] = {
      {"0000 with data", "0000", "xyz", KeyAB() + "xyz"},
      {"0001 with data", "0001", "pq", KeyAB() + "pq"},
      {"0001 without data", "0001", "", ""},
  };
  uint32_t cookie = 20;
  // The observer and the server record across the whole loop. A new cookie per round (21, 22, 23)
  // and counts taken beforehand tie each delivery to its own case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(4, "AB", ++cookie);
    const size_t deliveries = observer_.Deliveries().size();
    const size_t requests = server_.RequestCount();
    server_.Enqueue(Answer(c.status, c.payload));
    EXPECT_TRUE(peak_->Claim(task.get()));
    ASSERT_EQ(observer_.Deliveries().size(), deliveries + 1);
    const Delivery d = observer_.Deliveries().back();
    EXPECT_EQ(d.cmd, 4);
    EXPECT_EQ(d.cookie, cookie);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(d.length, static_cast<int32_t>(c.data.size()));
    EXPECT_TRUE(task->IsFinished());
    EXPECT_EQ(peak_->QueuedCount(), 0u);
    // Never polled.
    EXPECT_EQ(peak_->OnTimer(), 1);
    EXPECT_EQ(server_.RequestCount(), requests + 1);
  }
}

// The second submission fails too: the query is given up, and the observers
// hear of it once, with the failed call's result code and no data.
TEST_F(TokenPeakMgrTest, FailedSubmissionIsTriedOnceMoreThenReported) {
  // The default answer serves both attempts, so nothing has to be enqueued. The first failure
  // leaves the task at command 4 with its token queued and tells no observer. The tick then sends
  // the query again, not a check, because there is no query id to ask about yet.
  server_.SetDefault(ScriptedResponse::Status(500, "down"));
  auto task = MakeTask(4);
  EXPECT_TRUE(peak_->Claim(task.get()));
  EXPECT_EQ(task->GetCmd(), 4);
  EXPECT_EQ(peak_->QueuedCount(), 1u);
  EXPECT_TRUE(observer_.Deliveries().empty());
  EXPECT_EQ(peak_->OnTimer(), 0);
  EXPECT_EQ(peak_->QueuedCount(), 0u);
  EXPECT_EQ(peak_->OnTimer(), 1);
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{QueryTarget(), QueryTarget()}));
  ASSERT_EQ(observer_.Deliveries().size(), 1u);
  const Delivery d = observer_.Deliveries()[0];
  EXPECT_EQ(d.cmd, 4);
  EXPECT_EQ(d.cookie, 11u);
  EXPECT_EQ(d.result, HttpError);
  EXPECT_EQ(d.length, 0);
  EXPECT_TRUE(d.data.empty());
  EXPECT_TRUE(task->IsFinished());
}

TEST_F(TokenPeakMgrTest, SubmissionToUnreachableServerIsReportedNoResponse) {
  // A port that refuses connections makes the call fail without any HTTP status, which is why the
  // observers get NoResponse here but HttpError for a status 500.
  testing::RefusingPort refusing;
  mgr_.Connect(refusing.HostPort().c_str(), "vd");
  auto task = MakeTask(4);
  EXPECT_TRUE(peak_->Claim(task.get()));
  EXPECT_EQ(peak_->QueuedCount(), 1u);
  EXPECT_TRUE(observer_.Deliveries().empty());
  // The next tick submits once more; it fails too and the query is given up.
  EXPECT_EQ(peak_->OnTimer(), 0);
  EXPECT_EQ(peak_->QueuedCount(), 0u);
  EXPECT_EQ(peak_->OnTimer(), 1);
  ASSERT_EQ(observer_.Deliveries().size(), 1u);
  EXPECT_EQ(observer_.Deliveries()[0].result, NoResponse);
  EXPECT_EQ(observer_.Deliveries()[0].cmd, 4);
  EXPECT_EQ(LogLines("Timer"), 0);
}

// A check answered with anything but "0000" or "0010" drops the token; the
// observers get NotPerformed when the server answered, the call's result
// code when the call failed. No log line of the poll manager.
TEST_F(TokenPeakMgrTest, OtherCheckAnswersAreReportedOnce) {
  // The "broken length" row is ten bytes: the status "0000", a four-byte length of 9 with its low
  // byte first, and just two payload bytes. The explicit size keeps the zero bytes in the string.
  // The HTTP call itself worked, so this body is reported as NotPerformed and not as HttpError.
  struct Case {
    const char* name;
    ScriptedResponse response;
    int32_t result;
  } cases[] = {
      {"0020 withdrawn", Answer("0020"), NotPerformed},
      {"0001", Answer("0001", "xyz"), NotPerformed},
      {"9999", Answer("9999"), NotPerformed},
      {"http 500", ScriptedResponse::Status(500), HttpError},
      {"broken length",
       ScriptedResponse::Ok(std::string("0000\x09\0\0\0ab", 10)), NotPerformed},
  };
  uint32_t cookie = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a fresh pending query, because the tick drops the token whichever row is
    // being played.
    auto task = SubmitPending("Q7", ++cookie);
    const size_t deliveries = observer_.Deliveries().size();
    server_.Enqueue(c.response);
    EXPECT_EQ(peak_->OnTimer(), 0);
    EXPECT_EQ(peak_->QueuedCount(), 0u);
    EXPECT_TRUE(task->IsFinished());
    ASSERT_EQ(observer_.Deliveries().size(), deliveries + 1);
    const Delivery d = observer_.Deliveries().back();
    EXPECT_EQ(d.cmd, 5);
    EXPECT_EQ(d.cookie, cookie);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.length, 0);
    // Given up for good: the next tick finds nothing.
    EXPECT_EQ(peak_->OnTimer(), 1);
    EXPECT_EQ(observer_.Deliveries().size(), deliveries + 1);
  }
  EXPECT_EQ(LogLines("Timer"), 0);
}

TEST_F(TokenPeakMgrTest, PendingTokensTakeTurns) {
  auto a = SubmitPending("QA", 1);
  auto b = SubmitPending("QB", 2);
  server_.SetDefault(Answer("0010"));
  // A token that stays pending goes to the back of the queue, so four ticks ask for QA, QB, QA,
  // QB. With the two submissions in front that makes six targets, and the comparison starts at the
  // third.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(peak_->OnTimer(), 0);
  const std::vector<std::string> targets = Targets();
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 2, targets.end()),
            (std::vector<std::string>{CheckTarget("QA"), CheckTarget("QB"),
                                      CheckTarget("QA"), CheckTarget("QB")}));
  EXPECT_EQ(LogLines("Timer pending: QA"), 2);
  EXPECT_EQ(LogLines("Timer pending: QB"), 2);
  EXPECT_EQ(peak_->QueuedCount(), 2u);
}

TEST_F(TokenPeakMgrTest, EmptyQueueTickDoesNothing) {
  EXPECT_EQ(peak_->OnTimer(), 1);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(LogLines("Timer"), 0);
  EXPECT_TRUE(observer_.Deliveries().empty());
}

TEST_F(TokenPeakMgrTest, ClaimTakesOnlyQueriesAndNotices) {
  // Commands 4 and 7 are left out of the list because Claim takes those. False means that the task
  // stays with the caller; a null task gets the same answer.
  for (int32_t cmd : {0, 1, 3, 5, 6, 8}) {
    SCOPED_TRACE(cmd);
    auto task = MakeTask(cmd);
    EXPECT_FALSE(peak_->Claim(task.get()));
  }
  EXPECT_FALSE(peak_->Claim(nullptr));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TokenPeakMgrTest, CancelledOrReleasedQueryIsTakenButNotSent) {
  // True from Claim means that the manager took the task over, not that a request went out. A
  // query already cancelled or released is swallowed: it causes no request and leaves no token,
  // and the cancelled one is not marked finished either.
  auto cancelled = MakeTask(4);
  cancelled->SetCancelled();
  auto released = MakeTask(4);
  released->SetReleased();
  EXPECT_TRUE(peak_->Claim(cancelled.get()));
  EXPECT_TRUE(peak_->Claim(released.get()));
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(peak_->QueuedCount(), 0u);
  EXPECT_FALSE(cancelled->IsFinished());
}

// CancelFor hands the server cancellation to the cancel thread and returns;
// whatever the server answers, nothing is delivered.
TEST_F(TokenPeakMgrTest, CancelForPendingQueryCancelsOnTheServer) {
  for (const char* answer : {"0020", "9999", "0001"}) {
    SCOPED_TRACE(answer);
    auto task = SubmitPending("Q7");
    const size_t requests = server_.RequestCount();
    server_.Enqueue(Answer(answer));
    // The token leaves the queue before CancelFor returns, so the count is 0 at once, but the
    // request is made on the cancel thread. Without the wait below, the request count and the
    // command, which goes from 5 to 6, could be read too early.
    EXPECT_TRUE(peak_->CancelFor(task.get()));
    EXPECT_EQ(peak_->QueuedCount(), 0u);
    ASSERT_TRUE(peak_->WaitForCancels(std::chrono::seconds(20)));
    ASSERT_EQ(server_.RequestCount(), requests + 1);
    EXPECT_EQ(server_.Requests().back().target, CancelTarget("Q7"));
    EXPECT_EQ(task->GetCmd(), 6);
    // The token went with the first call, so a second one finds nothing to cancel.
    EXPECT_FALSE(peak_->CancelFor(task.get()));
  }
  EXPECT_EQ(peak_->OnTimer(), 1);
  EXPECT_TRUE(observer_.Deliveries().empty());
}

TEST_F(TokenPeakMgrTest, CancelForQueryStillAtFourSendsNothing) {
  // The 500 leaves the task at command 4 with a queued token but no query id, so there is nothing
  // the server could be asked to cancel. CancelFor still returns true, because it found a token.
  server_.Enqueue(ScriptedResponse::Status(500));
  auto task = MakeTask(4);
  ASSERT_TRUE(peak_->Claim(task.get()));
  ASSERT_EQ(peak_->QueuedCount(), 1u);
  // A token followed the task; it is dropped without a request.
  EXPECT_TRUE(peak_->CancelFor(task.get()));
  EXPECT_TRUE(peak_->WaitForCancels(std::chrono::seconds(20)));
  EXPECT_FALSE(peak_->CancelFor(task.get()));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(peak_->QueuedCount(), 0u);

  // Command 5 alone is not enough: CancelFor looks for a token that follows the task, and this one
  // was never claimed.
  auto stranger = MakeTask(5, "Q9");
  EXPECT_FALSE(peak_->CancelFor(stranger.get()));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A notice carries a query id as its one parameter and makes Claim check that query in the calling
// thread, without a tick. Unlike a tick, it ends the query whatever the answer: "0010" does not
// put the token back, and the rows without data all report 5, even the http 500, for which a tick
// reports HttpError.
TEST_F(TokenPeakMgrTest, DataReadyNoticeChecksAtOnce) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    int32_t result;
    std::string data;
  } cases[] = {
      {"ready", Answer("0000", "xyz"), 0, KeyAB() + "xyz"},
      {"still pending", Answer("0010"), 5, ""},
      {"withdrawn", Answer("0020"), 5, ""},
      {"http 500", ScriptedResponse::Status(500), 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = SubmitPending("Q7", 33);
    auto notice = MakeTask(7);
    notice->SetParams({"Q7"});
    const size_t requests = server_.RequestCount();
    const size_t deliveries = observer_.Deliveries().size();
    const int lines = LogLines("Data ready: Q7");
    server_.Enqueue(c.answer);
    EXPECT_TRUE(peak_->Claim(notice.get()));
    EXPECT_EQ(LogLines("Data ready: Q7"), lines + 1);
    ASSERT_EQ(server_.RequestCount(), requests + 1);
    EXPECT_EQ(server_.Requests().back().target, CheckTarget("Q7"));
    ASSERT_EQ(observer_.Deliveries().size(), deliveries + 1);
    const Delivery d = observer_.Deliveries().back();
    // The delivery speaks for the query and not for the notice: command 5 and cookie 33 belong to
    // the submitted task, although it was the notice that was claimed.
    EXPECT_EQ(d.cmd, 5);
    EXPECT_EQ(d.cookie, 33u);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(peak_->QueuedCount(), 0u);
    // Answered either way: the query's task is finished.
    EXPECT_TRUE(task->IsFinished());
    EXPECT_TRUE(notice->IsFinished());
    EXPECT_TRUE(notice->IsReleased());
  }
}

// A second parameter makes Claim refuse the notice before it touches anything: the token stays
// queued, the notice's flags stay clear, and the one request counted is the submission.
TEST_F(TokenPeakMgrTest, NoticeWithTwoParametersIsNotTakenOver) {
  auto task = SubmitPending("Q7");
  auto notice = MakeTask(7);
  notice->SetParams({"Q7", "x"});
  EXPECT_FALSE(peak_->Claim(notice.get()));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(peak_->QueuedCount(), 1u);
  EXPECT_FALSE(notice->IsFinished());
  EXPECT_FALSE(notice->IsReleased());
  EXPECT_EQ(LogLines("Data ready"), 0);
}

TEST_F(TokenPeakMgrTest, NoticeForUnknownQueryOnlyEndsTheNotice) {
  auto task = SubmitPending("Q7");
  // A failed submission has no query id yet; an empty id must not take it.
  server_.Enqueue(ScriptedResponse::Status(500));
  auto failed = MakeTask(4);
  ASSERT_TRUE(peak_->Claim(failed.get()));
  // Ids are matched exactly, so "q7" misses "Q7". Claim still returns true and ends each notice.
  // The two requests are the two submissions, and both tokens stay queued.
  for (const char* id : {"Q8", "q7", ""}) {
    SCOPED_TRACE(id);
    auto notice = MakeTask(7);
    notice->SetParams({id});
    EXPECT_TRUE(peak_->Claim(notice.get()));
    EXPECT_TRUE(notice->IsFinished());
    EXPECT_TRUE(notice->IsReleased());
  }
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(peak_->QueuedCount(), 2u);
  EXPECT_TRUE(observer_.Deliveries().empty());
  EXPECT_EQ(LogLines("Data ready"), 0);
}

// A sink that cancels its own request from inside the delivery: the
// delivered token has left every list, so CancelFor finds nothing and no
// request is made.
TEST_F(TokenPeakMgrTest, CancelFromInsideDeliveryDoesNotBlock) {
  auto task = SubmitPending("Q7");
  std::vector<bool> answers;
  // The hook runs in the delivering thread, inside OnTimer or Claim. If the manager held a
  // non-recursive mutex during the delivery, CancelFor would ask for it again here and the test
  // would hang.
  observer_.SetHook([&] { answers.push_back(peak_->CancelFor(task.get())); });
  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_EQ(peak_->OnTimer(), 0);
  // The delivered token had left the queue: nothing to cancel, no request.
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(server_.RequestCount(), 2u);

  // The same for the other path, where Claim delivers straight from the submission. The hook
  // captures at_once by reference, so the task has to exist before the hook is set.
  auto at_once = MakeTask(4);
  observer_.SetHook(
      [&] { answers.push_back(peak_->CancelFor(at_once.get())); });
  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_TRUE(peak_->Claim(at_once.get()));
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_TRUE(at_once->IsFinished());
}

// No lock is held across a delivery: a cancellation from another thread
// goes ahead while a sink is still inside the delivery of another query.
TEST_F(TokenPeakMgrTest, CancelFromAnotherThreadDoesNotWaitForADelivery) {
  auto a = SubmitPending("QA", 1);
  auto b = SubmitPending("QB", 2);
  // in_delivery tells the test that the sink has been entered, and release lets the sink go on.
  // The hook may run just once, since a second set_value on the same promise throws; QA's delivery
  // is the only one because QB gets cancelled.
  std::promise<void> in_delivery;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> delivery_done{false};
  observer_.SetHook([&] {
    in_delivery.set_value();
    released.wait();
    delivery_done = true;
  });
  // QA is at the front of the queue, so its check takes "0000" and the cancellation of QB takes
  // "0020". Waiting for in_delivery before the host thread starts keeps the two requests in that
  // order.
  server_.Enqueue(Answer("0000", "xyz"));
  server_.Enqueue(Answer("0020"));
  std::thread tick([&] { EXPECT_EQ(peak_->OnTimer(), 0); });
  in_delivery.get_future().wait();

  std::promise<bool> cancelled;
  std::future<bool> cancel_result = cancelled.get_future();
  std::thread host([&] {
    const bool followed = peak_->CancelFor(b.get());
    cancelled.set_value(followed);
  });
  // Generous: the point is that it returns while the sink still blocks.
  EXPECT_EQ(cancel_result.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  // The checks up to the joins must stay EXPECT: an early return from ASSERT would destroy
  // joinable threads, which terminates the program. release has to be set before tick.join(), or
  // the join would wait on a sink that is still blocked.
  EXPECT_FALSE(delivery_done.load());
  EXPECT_TRUE(peak_->WaitForCancels(std::chrono::seconds(20)));
  EXPECT_EQ(server_.Requests().back().target, CancelTarget("QB"));
  release.set_value();
  tick.join();
  host.join();
  EXPECT_TRUE(cancel_result.get());
  EXPECT_EQ(peak_->QueuedCount(), 0u);
}

TEST_F(TokenPeakMgrTest, ObserversInOrderDetachAndFailingObserver) {
  // Attached between the two recording observers, so its exception falls in the middle of the
  // round. The last observer would get nothing if the exception cut the round short.
  struct Throwing : IObServer {
    void Update() override {
      ++calls;
      throw std::runtime_error("sink failed");
    }
    int calls = 0;
  } throwing;
  RecordingObserver second(peak_.get());
  peak_->Attach(&throwing);
  peak_->Attach(&second);

  server_.Enqueue(Answer("0001", "pq"));
  auto task = MakeTask(4);
  EXPECT_TRUE(peak_->Claim(task.get()));
  EXPECT_EQ(observer_.Deliveries().size(), 1u);
  EXPECT_EQ(throwing.calls, 1);
  EXPECT_EQ(second.Deliveries().size(), 1u);
  // A failing observer does not stop the claim from finishing the task.
  EXPECT_TRUE(task->IsFinished());

  // Detach removes just the observer it is given. The next claim reaches second alone, so the
  // counts go from 1, 1, 1 to 1, 1, 2.
  peak_->Detach(&throwing);
  peak_->Detach(&observer_);
  server_.Enqueue(Answer("0000", "xyz"));
  auto again = MakeTask(4);
  EXPECT_TRUE(peak_->Claim(again.get()));
  EXPECT_EQ(observer_.Deliveries().size(), 1u);
  EXPECT_EQ(throwing.calls, 1);
  EXPECT_EQ(second.Deliveries().size(), 2u);
}

TEST_F(TokenPeakMgrTest, LastValuesAreReplacedAndStopReleasesThem) {
  server_.Enqueue(Answer("0000", "xyz"));
  auto task = MakeTask(4, "AB", 5);
  ASSERT_TRUE(peak_->Claim(task.get()));
  EXPECT_EQ(peak_->GetLastCmd(), 4);
  EXPECT_EQ(peak_->GetLastLength(), 7);
  ASSERT_NE(peak_->GetLastData(), nullptr);

  // A notice whose check fails replaces the data with none.
  auto pending = SubmitPending("Q7", 6);
  auto notice = MakeTask(7);
  notice->SetParams({"Q7"});
  // The notice's delivery replaces all the last values together: cookie 6 and command 5 of the
  // pending query, result 5, and no data where there were seven bytes.
  server_.Enqueue(Answer("0010"));
  ASSERT_TRUE(peak_->Claim(notice.get()));
  EXPECT_EQ(peak_->GetLastData(), nullptr);
  EXPECT_EQ(peak_->GetLastLength(), 0);
  EXPECT_EQ(peak_->GetLastCookie(), 6u);
  EXPECT_EQ(peak_->GetLastResult(), 5);
  EXPECT_EQ(peak_->GetLastCmd(), 5);

  server_.Enqueue(Answer("0000", "xyz"));
  // The temporary task is destroyed at the end of this statement. That works because "0000" is
  // delivered inside Claim and leaves no token behind; a pending answer would leave one that
  // refers to a dead task.
  ASSERT_TRUE(peak_->Claim(MakeTask(4).get()));
  // Puts a token in the queue for Stop to drop. A pending answer makes no delivery, so the data of
  // the previous claim is still held.
  auto left = SubmitPending("Q8");
  ASSERT_NE(peak_->GetLastData(), nullptr);
  peak_->Stop();
  EXPECT_EQ(peak_->GetLastData(), nullptr);
  EXPECT_EQ(peak_->GetLastLength(), 0);
  EXPECT_EQ(peak_->QueuedCount(), 0u);
  peak_->Stop();  // twice is harmless
}

TEST_F(TokenPeakMgrTest, StartIsIdempotentAndRestartsAfterStop) {
  EXPECT_TRUE(peak_->Start());
  auto task = SubmitPending("Q7");
  EXPECT_EQ(peak_->QueuedCount(), 1u);
  // Stop drops the queued token but keeps the observers: the delivery after the restart arrives
  // without a new Attach.
  peak_->Stop();
  EXPECT_TRUE(peak_->Start());
  server_.Enqueue(Answer("0000", "xyz"));
  auto again = MakeTask(4);
  EXPECT_TRUE(peak_->Claim(again.get()));
  EXPECT_EQ(observer_.Deliveries().size(), 1u);
}

// With the real timer: ticks come by themselves.
class TokenPeakMgrTimerTest : public AsyncFixture {
 protected:
  // The timer may be in the middle of a poll, so it has to be stopped before the base fixture
  // takes its parts down.
  void TearDown() override {
    peak_.Stop();
    AsyncFixture::TearDown();
  }

  // Ticks every 20 ms. This fixture does not start the manager, so each test calls Start and
  // Attach itself.
  CTokenPeakMgr peak_{20};
  RecordingObserver observer_{&peak_};
};

TEST_F(TokenPeakMgrTimerTest, TimerPollsAndDelivers) {
  ASSERT_TRUE(peak_.Start());
  peak_.Attach(&observer_);
  // All three answers are in place before Claim, because the timer may poll as soon as the token
  // is queued and a late answer would miss its request. They serve the submission, one pending
  // check and the ready check, hence three requests.
  server_.Enqueue(Answer("0010", "Q7"));
  server_.Enqueue(Answer("0010"));
  server_.Enqueue(Answer("0000", "xyz"));
  auto task = MakeTask(4);
  ASSERT_TRUE(peak_.Claim(task.get()));
  // The delivery is made by the timer and not by Claim, so the test has to wait before it reads
  // the list.
  ASSERT_TRUE(observer_.WaitForDeliveries(1));
  const Delivery d = observer_.Deliveries()[0];
  EXPECT_EQ(d.cmd, 5);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.data, KeyAB() + "xyz");
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(LogLines("Timer pending: Q7"), 1);
  EXPECT_EQ(LogLines("Timer Data ready: "), 1);
}

TEST_F(TokenPeakMgrTimerTest, StopAbortsAPollThatNeverGetsAnAnswer) {
  ASSERT_TRUE(peak_.Start());
  peak_.Attach(&observer_);
  server_.Enqueue(Answer("0010", "Q7"));
  // The default comes into play once the queued "0010" is used up: the submission gets its answer,
  // and the polls after it hang.
  server_.SetDefault(ScriptedResponse::NoAnswer());
  auto task = MakeTask(4);
  ASSERT_TRUE(peak_.Claim(task.get()));
  // The timer's poll is now waiting on the server.
  ASSERT_TRUE(server_.WaitForRequests(2));
  // Comparing with an earlier value leaves out threads abandoned before this test. An unchanged
  // count means that Stop ended its threads instead of leaving one behind.
  const int abandoned = AbandonedThreadCount();
  const auto start = std::chrono::steady_clock::now();
  peak_.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // Well inside the stop bound: the transfer was aborted, not waited out.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(AbandonedThreadCount(), abandoned);
  EXPECT_EQ(peak_.QueuedCount(), 0u);
  // A poll aborted by Stop is not reported to the observers, not even as a failure.
  EXPECT_TRUE(observer_.Deliveries().empty());
}

}  // namespace
}  // namespace bek
