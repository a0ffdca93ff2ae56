// Commands 1, 2, 8, 9 and 10 and the common service call, through GetData
// against the loopback test server.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/url_encode.h"
#include "engine/bek_obj_app.h"
#include "http/crack_url.h"
#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "support/engine_fixture.h"

namespace bek {
namespace {

using testing::EngineTest;
using testing::RefusingPort;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::SyncResult;

// Adds direct access to the engine's request item, so that a test can ask about the allowed
// account set itself as well as judge it by command results. The usual path is to queue an answer
// on server_, run a command with Get, then compare the result with what the server recorded or the
// log holds.
class AccountCommandsTest : public EngineTest {
 protected:
  // Looks the item up anew on each call. It dereferences both RequestMgr() and GetItem(), so it
  // may be called only while the engine is initialised.
  CBEKItem& Item() { return *theApp().RequestMgr()->GetItem(); }
};

// Besides the order and spelling of the keys, the table pins two conversions. Values are
// percent-encoded, so "p&w=d" goes out as p%26w%3Dd and stays one value. The page of command 9 is
// read as a leading integer, so "abc" becomes pc=0 and "-3x" becomes pc=-3.
TEST_F(AccountCommandsTest, EachCommandSendsItsExactRequestLine) {
  struct Case {
    const char* name;
    int cmd;
    std::vector<std::string> params;
    std::string target;
    // Whether the server's body must reach the caller. It is passed on to Get and also picks which
    // expectations apply below.
    bool hands_on_body;
  } cases[] = {
      {"check account",
       1,
       {"S1", "B1", "A1", "pw", "K1"},
       "checkacc.aspx?sid=S1&bid=B1&aid=A1&pwd=pw&kpid=K1",
       true},
      {"password with & and =",
       1,
       {"S", "B", "A", "p&w=d", "K"},
       "checkacc.aspx?sid=S&bid=B&aid=A&pwd=p%26w%3Dd&kpid=K",
       true},
      {"change password",
       2,
       {"S", "B", "A", "old pw", "new&pw"},
       "changepwd.aspx?SID=S&BID=B&AID=A&oldpwd=old%20pw&newpwd=new%26pw",
       true},
      {"open page 7",
       9,
       {"S", "B", "A", "7", "K"},
       "openpage.aspx?sid=S&bid=B&aid=A&pc=7&kpid=K",
       false},
      {"open page abc",
       9,
       {"S", "B", "A", "abc", "K"},
       "openpage.aspx?sid=S&bid=B&aid=A&pc=0&kpid=K",
       false},
      {"open page -3x",
       9,
       {"S", "B", "A", "-3x", "K"},
       "openpage.aspx?sid=S&bid=B&aid=A&pc=-3&kpid=K",
       false},
      {"sales auth puts P1 under bid",
       10,
       {"S", "B"},
       "salesauth.aspx?bid=B&sid=S",
       true},
      {"a value cannot add a key",
       10,
       {"S&x=1", "B"},
       "salesauth.aspx?bid=B&sid=S%26x%3D1",
       true},
  };
  // The server keeps its requests across the cases, so the count to wait for is cumulative.
  size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(ScriptedResponse::Ok("body-" + std::to_string(c.cmd)));
    SyncResult r = Get(RequestXml(c.cmd, c.params), c.hands_on_body);
    ASSERT_EQ(r.facade, S_OK);
    EXPECT_EQ(r.result, Ok);
    // Has to come before back() is read, so that the last recorded request is this case's and not
    // the previous one's.
    ASSERT_TRUE(server_.WaitForRequests(++expected_requests));
    const auto request = server_.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, Target(c.target));
    if (c.hands_on_body) {
      EXPECT_TRUE(r.has_data);
      EXPECT_EQ(r.data, "body-" + std::to_string(c.cmd));
      EXPECT_TRUE(r.terminated);
    } else {
      // Command 9 hands the client no data even though the server sent some.
      EXPECT_FALSE(r.has_data);
      // A length of -1 goes with no data at all; an empty body that is handed on has length 0
      // instead.
      EXPECT_EQ(r.length, -1);
    }
  }
}

// An empty answer is still data: the caller gets a buffer holding just the terminator, unlike an
// error or command 9, where has_data is false.
TEST_F(AccountCommandsTest, EmptyBodyGivesLengthZeroAndOneZeroByte) {
  server_.Enqueue(ScriptedResponse::Ok(""));
  SyncResult r = Get(RequestXml(10, {"S", "B"}), true);
  EXPECT_EQ(r.result, Ok);
  ASSERT_TRUE(r.has_data);
  EXPECT_EQ(r.length, 0);
  EXPECT_TRUE(r.terminated);
}

TEST_F(AccountCommandsTest, HttpErrorsGiveThreeAndNoData) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    // The error answer carries a body on purpose, so the checks below show that it is withheld and
    // not merely absent.
    server_.Enqueue(ScriptedResponse::Status(status, "error page"));
    SyncResult r = Get(RequestXml(1, {"S", "B", "A", "pw", "K"}));
    EXPECT_EQ(r.result, HttpError);
    EXPECT_FALSE(r.has_data);
    EXPECT_EQ(r.length, -1);
  }
}

TEST_F(AccountCommandsTest, WrongParameterCountGivesTwoBeforeTheAccount) {
  // A non-empty allowed set: a count error must still win over the account.
  ASSERT_EQ(Get(RequestXml(8, {"A1", "1"})).result, Ok);
  struct Case {
    int cmd;
    // Counts next to the right one: commands 1, 2 and 9 take five parameters, commands 8 and 10
    // take two.
    size_t count;
  } cases[] = {{1, 4},  {1, 6},  {2, 4}, {9, 6},
               {10, 1}, {10, 3}, {8, 3}, {8, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::RequestXml(c.cmd, {}));
    // "X" is not in the allowed set, so an account check that ran first would answer AccountDenied
    // instead of BadParameters.
    std::vector<std::string> params(c.count, "X");
    SyncResult r = Get(RequestXml(c.cmd, params));
    EXPECT_EQ(r.facade, S_OK);
    EXPECT_EQ(r.result, BadParameters);
    EXPECT_FALSE(r.has_data);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The three-parameter command 8 left the set as it was.
  EXPECT_TRUE(Item().IsAccountAllowed("A1"));
  // An empty set would allow "X", so this also proves that the set still has a member.
  EXPECT_FALSE(Item().IsAccountAllowed("X"));
}

TEST_F(AccountCommandsTest, AllowedAccountSetGuardsTheAccountCommands) {
  // Empty set: every account passes.
  EXPECT_TRUE(Item().IsAccountAllowed("anyone"));
  ASSERT_EQ(Get(RequestXml(8, {"A1", "1"})).result, Ok);
  // Adding the same account twice must keep a single entry, because one removal at the end of the
  // test has to empty the set.
  ASSERT_EQ(Get(RequestXml(8, {"A1", "1"})).result, Ok);

  // Membership is an exact comparison: a different case or a trailing space makes another account.
  for (const char* account : {"A2", "a1", "A1 "}) {
    SCOPED_TRACE(account);
    for (int cmd : {1, 2, 9}) {
      EXPECT_EQ(Get(RequestXml(cmd, {"S", "B", account, "pw", "K"})).result,
                AccountDenied);
    }
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Command 10 has no account and is not checked.
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, Ok);
  EXPECT_EQ(Get(RequestXml(1, {"S", "B", "A1", "pw", "K"})).result, Ok);
  // The two requests are command 10 and command 1 for A1; the nine denied ones sent nothing.
  EXPECT_EQ(server_.RequestCount(), 2u);

  // Removing the last member allows everyone again.
  ASSERT_EQ(Get(RequestXml(8, {"A1", "0"})).result, Ok);
  EXPECT_EQ(Get(RequestXml(1, {"S", "B", "A2", "pw", "K"})).result, Ok);
}

// The switch is read as a leading integer: a value above zero adds the account, anything else
// removes it, so " 1" adds while "-3", "x" and "" remove. The cases share one set and alternate,
// so each has to flip the membership the previous one left.
TEST_F(AccountCommandsTest, UpdateAllowedAccountsSwitchValues) {
  struct Case {
    const char* value;
    bool member_after;
  } cases[] = {{"1", true}, {"0", false}, {"2", true},  {"-3", false},
               {"7", true}, {"x", false}, {" 1", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SyncResult r = Get(RequestXml(8, {"ACC", c.value}));
    EXPECT_EQ(r.result, Ok);
    EXPECT_FALSE(r.has_data);
    // Membership is read through a stranger: OTHER is refused exactly while ACC is in the set. ACC
    // itself passes either way, as a member or because the set is empty.
    EXPECT_EQ(Item().IsAccountAllowed("OTHER"), !c.member_after);
    EXPECT_TRUE(Item().IsAccountAllowed("ACC"));
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AccountCommandsTest, EveryRequestWritesOneMaskedLogLine) {
  // The log may already hold such lines, so the three new ones are found at index before, before +
  // 1 and before + 2.
  const size_t before = LogLines("Get URL: time=").size();
  Get(RequestXml(1, {"S", "B", "A", "s3cr3t&x", "K"}));
  Get(RequestXml(2, {"S", "B", "A", "0ldPassw0rd", "n3wPassw0rd"}));
  // A request that fails with an HTTP error must write its line too.
  server_.Enqueue(ScriptedResponse::Status(500));
  Get(RequestXml(10, {"S", "B"}));
  const auto lines = LogLines("Get URL: time=");
  ASSERT_EQ(lines.size(), before + 3);
  const std::string mask(kPasswordMask);
  EXPECT_NE(lines[before].find("pwd=" + mask + "&kpid=K"), std::string::npos)
      << lines[before];
  EXPECT_NE(lines[before + 1].find("oldpwd=" + mask + "&newpwd=" + mask),
            std::string::npos)
      << lines[before + 1];
  EXPECT_NE(lines[before + 2].find("salesauth.aspx?bid=B&sid=S"),
            std::string::npos);
  // An empty filter yields the whole log. "s3cr3t" stops short of the & so that it matches whether
  // or not the value was encoded, and "assw0rd" is common to the old and the new password.
  for (const auto& line : LogLines("")) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("assw0rd"), std::string::npos) << line;
  }
}

// Checks both sides of the limit: a URL of exactly kMaxUrlLength bytes is sent whole, one byte
// more is refused with NoResponse and one log line, never cut short.
TEST_F(AccountCommandsTest, UrlLongerThanTheLimitIsNotSentAtAll) {
  // The account id is sized so that the whole URL has exactly `length`
  // bytes; the password and the key after it are what a cut would lose.
  const std::string head = "http://" + server_.HostPort() + "/" + kVirtualDir +
                           "/checkacc.aspx?sid=S&bid=B&aid=";
  // Holds the real password, since the limit applies to the URL as sent and not to its masked
  // form.
  const std::string tail = "&pwd=s3cr3t&kpid=K";
  struct Case {
    size_t length;
    bool sent;
  } cases[] = {{kMaxUrlLength, true},
               {kMaxUrlLength + 1, false},
               {3000 + head.size() + tail.size(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The letter 'a' needs no encoding, so each character of the account adds exactly one byte to
    // the URL. The length must not be below head plus tail, or this unsigned subtraction wraps.
    const std::string account(c.length - head.size() - tail.size(), 'a');
    const size_t requests_before = server_.RequestCount();
    const size_t too_long_before = LogLines("URL too long").size();
    SyncResult r = Get(RequestXml(1, {"S", "B", account, "s3cr3t", "K"}));
    if (c.sent) {
      EXPECT_EQ(r.result, Ok);
      ASSERT_TRUE(server_.WaitForRequests(requests_before + 1));
      EXPECT_EQ(server_.Requests().back().target,
                Target("checkacc.aspx?sid=S&bid=B&aid=" + account +
                       "&pwd=s3cr3t&kpid=K"));
      EXPECT_EQ(LogLines("URL too long").size(), too_long_before);
    } else {
      EXPECT_EQ(r.result, NoResponse);
      EXPECT_FALSE(r.has_data);
      const auto lines = LogLines("URL too long");
      ASSERT_EQ(lines.size(), too_long_before + 1);
      EXPECT_NE(lines.back().find("(" + std::to_string(c.length) + " bytes"),
                std::string::npos)
          << lines.back().substr(0, 200);
    }
  }
  // Nothing at all reached the server for the refused ones: no request, and
  // no second connection with a half-sent one.
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  for (const auto& line : LogLines("")) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line.substr(0, 200);
  }
}

// Starts with the engine initialised but not connected, so each test decides when, and to which
// address, BEKConnect is called.
class NotConnectedTest : public EngineTest {
 protected:
  bool ConnectOnSetUp() const override { return false; }
};

TEST_F(NotConnectedTest, CommandsAnswerNotConnectedWithoutALogLine) {
  const size_t before = LogLines("Get URL").size();
  for (int cmd : {1, 2, 9}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Get(RequestXml(cmd, {"S", "B", "A", "pw", "K"})).result,
              NotConnected);
  }
  // Command 10 stands apart from the loop because it takes two parameters, not five.
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, NotConnected);
  EXPECT_EQ(LogLines("Get URL").size(), before);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Connected, then disconnected again: not connected once more.
  ASSERT_EQ(BEKConnect(server_.HostPort().c_str(), kVirtualDir), 1);
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, Ok);
  EXPECT_EQ(BEKDisConnect(), 1);
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, NotConnected);
}

TEST_F(NotConnectedTest, ConnectValuesCannotForgeLogLines) {
  // Shaped like a line of the engine's own log, so that it would pass for one if a line break let
  // it start a line.
  const std::string forged = "2026-12-24 10:00:00.000 [1] [64] Get URL: forged";
  // A line break in the path is escaped on the wire and the request goes
  // out, its value kept on the engine's own line with the break escaped.
  ASSERT_EQ(BEKConnect(server_.HostPort().c_str(), ("vd\r\n" + forged).c_str()),
            1);
  const size_t before = LogLines("forged").size();
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, Ok);
  const auto lines = LogLines("forged");
  ASSERT_EQ(lines.size(), before + 1);
  // The forged text has no "time=", so a match shows that it sits inside the engine's genuine
  // line.
  EXPECT_NE(lines.back().find("Get URL: time="), std::string::npos);
  EXPECT_NE(lines.back().find("\\x0A" + forged), std::string::npos)
      << lines.back();
  // One in the host cannot be a host: the connection is refused, and the
  // refusal's line does not quote the text.
  EXPECT_EQ(BEKConnect((server_.HostPort() + "\n" + forged).c_str(), "vd"), 0);
  EXPECT_EQ(LogLines("forged").size(), before + 1);
  for (const auto& line : LogLines("")) {
    // The first 27 characters are the forged date, time and "[1]", the part that would open a line
    // of its own.
    EXPECT_FALSE(line.starts_with(forged.substr(0, 27))) << line;
  }
}

TEST_F(NotConnectedTest, NothingListeningGivesNoResponseAndOneLogLine) {
  RefusingPort refusing;
  // Connecting succeeds with nothing listening, so the failure shows only once a command sends a
  // request.
  ASSERT_EQ(BEKConnect(refusing.HostPort().c_str(), kVirtualDir), 1);
  const size_t before = LogLines("Get URL").size();
  SyncResult r = Get(RequestXml(1, {"S", "B", "A", "pw", "K"}));
  EXPECT_EQ(r.result, NoResponse);
  EXPECT_FALSE(r.has_data);
  EXPECT_EQ(LogLines("Get URL").size(), before + 1);
}

// A failed exchange adds one line with the reason after its "Get URL" line;
// a successful one adds none. Passwords stay masked.
TEST_F(NotConnectedTest, FailedExchangeLogsItsReason) {
  RefusingPort refusing;
  ASSERT_EQ(BEKConnect(refusing.HostPort().c_str(), kVirtualDir), 1);
  const size_t failed_before = LogLines("[64] Request failed: ").size();
  EXPECT_EQ(Get(RequestXml(1, {"S", "B", "A", "s3cr3t", "K"})).result,
            NoResponse);
  auto lines = LogLines("[64] Request failed: ");
  ASSERT_EQ(lines.size(), failed_before + 1);
  // Refers into lines, so it must not be used after lines is assigned again further down.
  const std::string& line = lines.back();
  // libcurl's words for a refused connection name the port.
  EXPECT_NE(line.find("onnect"), std::string::npos) << line;
  EXPECT_NE(line.find("port " + std::to_string(refusing.port())),
            std::string::npos)
      << line;
  // Right after its own "Get URL" line, which names the URL (masked).
  const auto all = LogLines("");
  const auto at = std::find(all.begin(), all.end(), line);
  // Keeps at - 1 within the log.
  ASSERT_NE(at, all.begin());
  const std::string& get_url = *(at - 1);
  EXPECT_NE(get_url.find("[64] Get URL: time="), std::string::npos) << get_url;
  EXPECT_NE(get_url.find("URL=http://" + refusing.HostPort() + "/"),
            std::string::npos)
      << get_url;
  EXPECT_NE(get_url.find("pwd=" + std::string(kPasswordMask)),
            std::string::npos)
      << get_url;
  for (const auto& any : all) {
    EXPECT_EQ(any.find("s3cr3t"), std::string::npos) << any;
  }

  ASSERT_EQ(BEKConnect(server_.HostPort().c_str(), kVirtualDir), 1);
  server_.Enqueue(ScriptedResponse::Status(503));
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, HttpError);
  lines = LogLines("[64] Request failed: ");
  // One line from the refused connection and one from the 503; the successful request at the end
  // must leave the count there.
  ASSERT_EQ(lines.size(), failed_before + 2);
  EXPECT_NE(lines.back().find("] [64] Request failed: HTTP status 503"),
            std::string::npos)
      << lines.back();

  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, Ok);
  EXPECT_EQ(LogLines("[64] Request failed: ").size(), failed_before + 2);
}

}  // namespace
}  // namespace bek
