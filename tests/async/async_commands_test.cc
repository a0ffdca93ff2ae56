// Commands 4, 5 and 6 run directly, as the dispatcher runs them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_fixture.h"
#include "http/http_client.h"
#include "request/bek_item.h"
#include "request/bek_task.h"

namespace bek {
namespace {

using async_testing::AsyncFixture;
using async_testing::Body;

// Calls the command methods directly on the fixture's item, with no queue or worker in between, so
// that each result can be compared with what the scripted server received.
class AsyncCommandsTest : public AsyncFixture {
 protected:
  void SetUp() override {
    AsyncFixture::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a client
    // that did not open.
    ASSERT_TRUE(client_.Open());
  }

  using Command = CommandResult (CBEKItem::*)(CHttpClient*, CBEKTask&);

  struct Outcome {
    // The initial -1 matches no code expected below, so an outcome that was never filled in cannot
    // pass for success, which is 0.
    int32_t code = -1;
    std::string data;
    bool has_data = false;
    int32_t length = -1;
  };

  Outcome Run(Command command, const std::vector<std::string>& params,
              CHttpClient* client) {
    CBEKTask task(item_.get());
    task.SetParams(params);
    const CommandResult done = (item_.get()->*command)(client, task);
    Outcome outcome;
    outcome.code = done.code;
    outcome.has_data = done.block.has_data();
    outcome.length = done.block.length();
    // The bytes are copied by length, not up to a terminator, and into a string of their own, so
    // the outcome stays usable after the task and the command's result are destroyed.
    if (done.block.has_data()) {
      outcome.data.assign(reinterpret_cast<char*>(done.block.data()),
                          done.block.length());
    }
    return outcome;
  }

  // Adds `account` to the allowed-account set (command 8).
  void Allow(const std::string& account) {
    CBEKTask task(item_.get());
    task.SetCmd(8);
    task.SetParams({account, "1"});
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(item_->UpdateAllowedAccounts(task), 0);
  }

  CHttpClient client_;
};

// Percent-encoding keeps separators inside a value from splitting the query string: "b&c" has to
// arrive as BID=b%26c, since a bare "&" would end BID and begin another parameter.
TEST_F(AsyncCommandsTest, UrlsCarryEncodedParameters) {
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> params;
    std::string target;
  } cases[] = {
      {"query",
       &CBEKItem::AsyncQuery,
       {"s 1", "b&c", "a=b", "F/x"},
       "/vd/asyncquery.aspx?SID=s%201&BID=b%26c&AID=a%3Db&FID=F%2Fx"},
      {"check",
       &CBEKItem::AsyncCheck,
       {"s", "b", "a", "Q 7&x=1"},
       "/vd/asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q%207%26x%3D1"},
      {"check allows commas",
       &CBEKItem::AsyncCheck,
       {"s", "b", "a", "Q,7"},
       "/vd/asynccheck.aspx?SID=s&BID=b&AID=a&QID=Q%2C7"},
      {"cancel",
       &CBEKItem::AsyncCancel,
       {"s", "b", "a", "Q7"},
       "/vd/asynccancel.aspx?SID=s&BID=b&AID=a&QID=Q7"},
      {"empty values",
       &CBEKItem::AsyncCancel,
       {"", "", "", ""},
       "/vd/asynccancel.aspx?SID=&BID=&AID=&QID="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Body("0010", "Q1");
    server_.Enqueue(testing::ScriptedResponse::Ok(body));
    // The server's count keeps growing over the cases, so each one is measured against the count
    // taken just before its own command.
    const size_t before = server_.RequestCount();
    const Outcome outcome = Run(c.command, c.params, &client_);
    EXPECT_EQ(outcome.code, 0);
    // The response comes back unchanged.
    EXPECT_EQ(outcome.data, body);
    EXPECT_EQ(outcome.length, static_cast<int32_t>(body.size()));
    // Fatal on purpose: the next line calls back() on the recorded requests, which is undefined
    // when there are none.
    ASSERT_EQ(server_.RequestCount(), before + 1);
    EXPECT_EQ(server_.Requests().back().target, c.target);
  }
}

// A wrong parameter count or a comma in the query's field parameter gives 2, and an account
// outside the allowed set gives 9. Cases that break two rules at once pin down which test comes
// first.
TEST_F(AsyncCommandsTest, RefusedBeforeAnyRequest) {
  // The other tests add no account and get through with "a". With "ok" in the set, both "no" and
  // "OK" are refused, so the comparison is case-sensitive.
  Allow("ok");
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> params;
    int32_t code;
  } cases[] = {
      {"query, 3 params", &CBEKItem::AsyncQuery, {"s", "b", "ok"}, 2},
      {"query, 5 params", &CBEKItem::AsyncQuery, {"s", "b", "ok", "F", "x"}, 2},
      {"check, 0 params", &CBEKItem::AsyncCheck, {}, 2},
      {"cancel, 3 params", &CBEKItem::AsyncCancel, {"s", "b", "ok"}, 2},
      {"query, account refused",
       &CBEKItem::AsyncQuery,
       {"s", "b", "no", "F"},
       9},
      {"check, account differs in case",
       &CBEKItem::AsyncCheck,
       {"s", "b", "OK", "Q"},
       9},
      {"cancel, account refused",
       &CBEKItem::AsyncCancel,
       {"s", "b", "no", "Q"},
       9},
      {"query, field list", &CBEKItem::AsyncQuery, {"s", "b", "ok", "a,b"}, 2},
      // The count is tested before the account.
      {"count before account", &CBEKItem::AsyncQuery, {"s", "b", "no"}, 2},
      // The account is tested before the field list.
      {"account before comma",
       &CBEKItem::AsyncQuery,
       {"s", "b", "no", "a,b"},
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Run(c.command, c.params, &client_);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_FALSE(outcome.has_data);
  }
  // Checked once after the loop, this covers all the cases together: a single request from any of
  // them would show here.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The allowed account goes through.
  EXPECT_EQ(Run(&CBEKItem::AsyncCheck, {"s", "b", "ok", "Q"}, &client_).code,
            0);
  // Shows that the server does count a request when one is made, which gives the zero above its
  // meaning.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Each kind of failure has its own code: 4 without a client, 3 for an HTTP error status and 1 when
// no response arrives.
TEST_F(AsyncCommandsTest, ServiceFailures) {
  testing::RefusingPort refusing;
  // Not connected: no client.
  EXPECT_EQ(Run(&CBEKItem::AsyncQuery, {"s", "b", "a", "F"}, nullptr).code, 4);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The error answer carries the body "no", yet the outcome must have no data: the body of a
  // failed exchange is not handed on.
  server_.Enqueue(testing::ScriptedResponse::Status(500, "no"));
  const Outcome http_error =
      Run(&CBEKItem::AsyncCheck, {"s", "b", "a", "Q"}, &client_);
  EXPECT_EQ(http_error.code, 3);
  EXPECT_FALSE(http_error.has_data);

  // Comes last because it points the manager away from the scripted server; the HTTP error case
  // above still needs that server.
  mgr_.Connect(refusing.HostPort().c_str(), "vd");
  const Outcome no_response =
      Run(&CBEKItem::AsyncCancel, {"s", "b", "a", "Q"}, &client_);
  EXPECT_EQ(no_response.code, 1);
  EXPECT_FALSE(no_response.has_data);
}

}  // namespace
}  // namespace bek
