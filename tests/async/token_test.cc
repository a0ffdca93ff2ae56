/*
 * Checks a single token, first with answers parsed from memory and then over the loopback server.
 * Bind ties the token to a task and takes its key; Poll, CheckNow and CancelOnServer send requests
 * for that task, and ParseResponse reads an answer. They share the task's command number: a
 * pending answer moves it from 4 (query) to 5 (check), cancelling moves it to 6, and the number
 * decides what a later call may send.
 */
#include "async/token.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async/token_peak_mgr.h"
#include "async_fixture.h"
#include "request/bek_task.h"

namespace bek {
namespace {

using async_testing::Answer;
using async_testing::AsyncFixture;
using async_testing::Body;
using async_testing::KeyAB;

std::string KeyOf(const CToken& token) {
  // The explicit length of 5 takes in the zero bytes, where a plain C string would end, so
  // comparisons cover the padding too.
  return std::string(reinterpret_cast<const char*>(token.GetResult().key()), 5);
}

int32_t ParseText(CToken& token, const std::string& body) {
  return token.ParseResponse(
      reinterpret_cast<const unsigned char*>(body.data()),
      static_cast<int32_t>(body.size()));
}

// Tokens without a server: binding and parsing.
TEST(TokenTest, BindTakesKeyFromFourthParameter) {
  // The key takes at most four characters, with zero padding after them: "ABCDEF" gives "ABCD".
  // Lists of three or five parameters give no key.
  struct Case {
    std::vector<std::string> params;
    std::string key;
  } cases[] = {
      {{"s", "b", "a", "AB"}, std::string("AB\0\0\0", 5)},
      {{"s", "b", "a", "ABCDEF"}, std::string("ABCD\0", 5)},
      {{"s", "b", "a"}, std::string(5, '\0')},
      {{"s", "b", "a", "AB", "x"}, std::string(5, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.size());
    CBEKTask task(nullptr);
    task.SetParams(c.params);
    CToken token(nullptr);
    token.Bind(&task);
    EXPECT_EQ(token.GetTask(), &task);
    EXPECT_EQ(KeyOf(token), c.key);
  }
}

TEST(TokenTest, PendingAnswerTurnsQueryIntoCheck) {
  CBEKTask task(nullptr);
  task.SetCmd(4);
  task.SetParams({"s", "b", "a", "AB"});
  task.SetCookie(42);
  CToken token(nullptr);
  token.Bind(&task);
  // The pending answer changes the command, puts the query id in place of the fourth parameter and
  // stores the id in the token. The key was taken at Bind, so it outlives the replaced parameter.
  EXPECT_EQ(ParseText(token, Body("0010", "Q12345")), kTokenPending);
  EXPECT_EQ(task.GetCmd(), 5);
  EXPECT_EQ(task.GetParams(),
            (std::vector<std::string>{"s", "b", "a", "Q12345"}));
  EXPECT_EQ(token.GetQueryId(), "Q12345");
  EXPECT_EQ(token.GetCmd(), 5);
  EXPECT_EQ(token.GetCookie(), 42u);
  // The key keeps the field identifier.
  EXPECT_EQ(KeyOf(token), std::string("AB\0\0\0", 5));
  EXPECT_FALSE(task.IsFinished());

  // A later pending check changes neither the task nor the id.
  EXPECT_EQ(ParseText(token, Body("0010", "Q99")), kTokenPending);
  EXPECT_EQ(task.GetParams()[3], "Q12345");
  EXPECT_EQ(token.GetQueryId(), "Q12345");

  // Ready data at the check: key + payload, task finished.
  EXPECT_EQ(ParseText(token, Body("0000", "xyz")), kTokenReady);
  EXPECT_EQ(token.GetResult().length(), 7);
  EXPECT_TRUE(task.IsFinished());
}

TEST(TokenTest, ConvertToCheckNeedsCommandFourWithFourParameters) {
  // No row meets both conditions: the first is one parameter short, the others have the wrong
  // command. The call must then change nothing, so params double as the expected result.
  struct Case {
    int32_t cmd;
    std::vector<std::string> params;
    int32_t cmd_after;
  } cases[] = {
      {4, {"s", "b", "a"}, 4},
      {5, {"s", "b", "a", "AB"}, 5},
      {3, {"s", "b", "a", "AB"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    CBEKTask task(nullptr);
    task.SetCmd(c.cmd);
    task.SetParams(c.params);
    CToken token(nullptr);
    token.Bind(&task);
    token.ConvertToCheck();
    EXPECT_EQ(task.GetCmd(), c.cmd_after);
    EXPECT_EQ(task.GetParams(), c.params);
  }
}

TEST(TokenTest, ParseResponseFailuresGiveEightAndDropOldData) {
  CBEKTask task(nullptr);
  task.SetCmd(5);
  task.SetParams({"s", "b", "a", "AB"});
  CToken token(nullptr);
  token.Bind(&task);
  ASSERT_EQ(ParseText(token, Body("0000", "xyz")), kTokenReady);
  ASSERT_EQ(token.GetResult().length(), 7);

  // A broken answer: L beyond the body.
  std::string broken = Body("0000", "xyz");
  // With the last byte gone, the length field still says 3 while two payload bytes remain. The
  // data of the good answer before it has to go as well, or it would pass for the result of this
  // one.
  broken.resize(broken.size() - 1);
  EXPECT_EQ(ParseText(token, broken), kTokenFailed);
  EXPECT_EQ(token.GetResult().data(), nullptr);
  EXPECT_EQ(token.GetResult().length(), 0);

  // No parser for the command.
  task.SetCmd(3);
  EXPECT_EQ(ParseText(token, Body("0000", "xyz")), kTokenFailed);

  // No task at all.
  CToken unbound(nullptr);
  EXPECT_EQ(ParseText(unbound, Body("0000", "xyz")), kTokenFailed);
  EXPECT_EQ(unbound.GetCmd(), 0);
  EXPECT_EQ(unbound.GetCookie(), 0u);
}

TEST(TokenTest, CopyDataHandsOutACopyOrAnEmptyBlock) {
  CBEKTask task(nullptr);
  task.SetCmd(5);
  task.SetParams({"s", "b", "a", "AB"});
  CToken token(nullptr);
  token.Bind(&task);

  const Block none = token.CopyData();
  EXPECT_FALSE(none.has_data());
  EXPECT_EQ(none.length(), 0);

  ASSERT_EQ(ParseText(token, Body("0000", "xyz")), kTokenReady);
  const Block copy = token.CopyData();
  ASSERT_TRUE(copy.has_data());
  ASSERT_EQ(copy.length(), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.data()), 7),
            KeyAB() + "xyz");
  // Different addresses show that the block has its own memory and does not depend on the token's
  // next answer.
  EXPECT_NE(copy.data(), token.GetResult().data());
}

// Tokens against the loopback server, through the real dispatcher, with the
// client of a started manager whose timer does not tick.
class TokenServerTest : public AsyncFixture {
 protected:
  void SetUp() override {
    AsyncFixture::SetUp();
    ASSERT_TRUE(peak_.Start());
  }

  CTokenPeakMgr peak_{kNoTickMs};
};

TEST_F(TokenServerTest, PollSendsTheCurrentCommand) {
  auto task = MakeTask(4);
  CToken token(&peak_);
  token.Bind(task.get());

  server_.Enqueue(Answer("0010", "Q12345"));
  // Poll sends whatever command the task holds. This answer moves it from 4 to 5, so the same call
  // below goes to the check target.
  EXPECT_EQ(token.Poll(), kTokenPending);
  server_.Enqueue(Answer("0000", "xyz"));
  EXPECT_EQ(token.Poll(), kTokenReady);
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{QueryTarget(), CheckTarget("Q12345")}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.GetResult().data()),
                        token.GetResult().length()),
            KeyAB() + "xyz");
  EXPECT_TRUE(task->IsFinished());
}

TEST_F(TokenServerTest, FailedCallsGiveEight) {
  // The last row is a successful HTTP call whose body is too short to hold a status; it fails just
  // like the error codes.
  struct Case {
    const char* name;
    testing::ScriptedResponse response;
  } cases[] = {
      {"http 500", testing::ScriptedResponse::Status(500, "oops")},
      {"http 404", testing::ScriptedResponse::Status(404)},
      {"empty 200", testing::ScriptedResponse::Ok("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(5, "Q1");
    CToken token(&peak_);
    token.Bind(task.get());
    const size_t before = server_.RequestCount();
    server_.Enqueue(c.response);
    EXPECT_EQ(token.Poll(), kTokenFailed);
    EXPECT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(task->GetCmd(), 5);
  }
}

TEST_F(TokenServerTest, NoCommandExecutorMeansNoRequest) {
  // Built with a null executor instead of through MakeTask. All three calls fail before anything
  // is sent, and CancelOnServer leaves the command at 5 instead of moving it to 6.
  CBEKTask task(nullptr);
  task.SetCmd(5);
  task.SetParams({"s", "b", "a", "Q1"});
  CToken token(&peak_);
  token.Bind(&task);
  EXPECT_EQ(token.Poll(), kTokenFailed);
  EXPECT_EQ(token.CheckNow(), kTokenFailed);
  EXPECT_EQ(token.CancelOnServer(), kTokenFailed);
  EXPECT_EQ(task.GetCmd(), 5);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TokenServerTest, CheckNowOnlyForACheckTask) {
  auto task = MakeTask(4);
  CToken token(&peak_);
  token.Bind(task.get());
  // CheckNow refuses a task at command 4, where Poll would submit the query. Setting command 5 and
  // an id by hand then does the work of a pending answer.
  EXPECT_EQ(token.CheckNow(), kTokenFailed);
  EXPECT_EQ(server_.RequestCount(), 0u);

  task->SetCmd(5);
  task->SetParams({"s", "b", "a", "Q7"});
  server_.Enqueue(Answer("0010"));
  EXPECT_EQ(token.CheckNow(), kTokenPending);
  EXPECT_EQ(Targets(), std::vector<std::string>{CheckTarget("Q7")});
}

TEST_F(TokenServerTest, CancelOnServer) {
  // The command becomes 6 whatever the server says, so a refused cancellation does not turn the
  // task back into a check. A confirmation carries no payload: "0020" followed by five bytes
  // counts as a failure.
  struct Case {
    const char* name;
    std::string answer;
    int32_t status;
  } cases[] = {
      {"confirmed", Body("0020", ""), kTokenCancelled},
      {"refused", Body("9999", ""), kTokenRefused},
      {"too late", Body("0001", ""), kTokenCancelLate},
      {"payload makes it broken", Body("0020", "abcde"), kTokenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask(5, "Q7");
    CToken token(&peak_);
    token.Bind(task.get());
    const size_t before = server_.RequestCount();
    server_.Enqueue(testing::ScriptedResponse::Ok(c.answer));
    EXPECT_EQ(token.CancelOnServer(), c.status);
    EXPECT_EQ(task->GetCmd(), 6);
    ASSERT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(server_.Requests().back().target, CancelTarget("Q7"));
  }
}

TEST_F(TokenServerTest, CancelOnServerOfAQueryStillAtFourSendsNothing) {
  // At command 4 there is no query id the server could cancel, so the call fails without a request
  // and the command stays as it was.
  auto task = MakeTask(4);
  CToken token(&peak_);
  token.Bind(task.get());
  EXPECT_EQ(token.CancelOnServer(), kTokenFailed);
  EXPECT_EQ(task->GetCmd(), 4);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace bek
