// bek as a process: every subcommand against the embedded back-end and
// against one given with --host, synchronous and queued, as text and as
// JSON, with the exit status each outcome gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bek-server/bek_server.h"
#include "bek_cli_json.h"
#include "bek_cli_process.h"
#include "support/settings_file.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"

namespace bek::cli {
namespace {

using ::bek::testing::RefusingPort;
using testing::Describe;
using testing::Json;
using testing::ParseJson;
using testing::ProcessResult;
using testing::RunBek;

// The first line of `text`.
std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Parses bek's --json output: exactly one object on one line.
Json ParseOutput(const ProcessResult& run) {
  Json json;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  EXPECT_TRUE(ParseJson(run.out, &json)) << run.out;
  EXPECT_EQ(json.type, Json::Type::kObject) << run.out;
  return json;
}

TEST(BekCliTest, UsageErrorsExitWith64AndOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"x"}, "bek: unknown subcommand 'x'; try 'bek --help'"},
      {{}, "bek: no subcommand given; try 'bek --help'"},
      {{"query", "S1", "B1"},
       "bek: query takes 4 arguments (SID BID AID FIELDS), got 2; try 'bek "
       "query --help'"},
      {{"sales-auth", "S1", "B1", "--bogus"},
       "bek: unknown option '--bogus'; try 'bek --help'"},
      {{"allow", "A1", "maybe"},
       "bek: allow: expected 'on' or 'off', got 'maybe'; try 'bek allow "
       "--help'"},
      {{"async", "S1", "B1", "A1", "BAL", "--timeout", "later"},
       "bek: --timeout needs a number of milliseconds (0 to 2147483647), got "
       "'later'; try 'bek --help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const ProcessResult run = RunBek(c.args);
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_EQ(run.err, c.line + "\n");
    EXPECT_EQ(run.out, "");

    // With --json (anywhere before "--") the same error is one JSON object
    // on stdout, even when the rest of the line does not parse.
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    const ProcessResult json = RunBek(json_args);
    EXPECT_EQ(json.exit_code, 64);
    EXPECT_EQ(json.err, "");
    const Json parsed = ParseOutput(json);
    ASSERT_NE(parsed.Get("outcome"), nullptr) << json.out;
    EXPECT_EQ(parsed.Get("outcome")->text, "usage_error");
    EXPECT_EQ("bek: " + parsed.Get("error")->text, c.line);
    EXPECT_EQ(parsed.Get("exit_code")->number, 64);
  }
  // After "--", "--json" is an argument, not the option.
  const ProcessResult literal = RunBek({"x", "--", "--json"});
  EXPECT_EQ(literal.exit_code, 64);
  EXPECT_EQ(literal.out, "");
  EXPECT_NE(literal.err, "");
}

TEST(BekCliTest, HelpForTheProgramAndEverySubcommand) {
  const ProcessResult program = RunBek({"--help"});
  EXPECT_EQ(program.exit_code, 0);
  EXPECT_EQ(program.err, "");
  EXPECT_NE(program.out.find("Exit status:"), std::string::npos);
  for (const char* name :
       {"check-account", "change-password", "query", "async", "allow",
        "open-page", "sales-auth", "notice", "xml", "demo"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(program.out.find(std::string("\n  ") + name + " "),
              std::string::npos);
    const ProcessResult sub = RunBek({name, "--help"});
    EXPECT_EQ(sub.exit_code, 0);
    EXPECT_EQ(sub.out.rfind(std::string("bek ") + name + " - ", 0), 0u)
        << sub.out;
    EXPECT_NE(sub.out.find(std::string("\nUsage: bek ") + name),
              std::string::npos)
        << sub.out;
    EXPECT_EQ(RunBek({"help", name}).out, sub.out);
  }
}

// One request subcommand, what it must end with, and what its output holds.
struct CommandCase {
  std::vector<std::string> args;
  int exit_code;
  std::string first_line;   // prefix of the first line of text output
  std::string text;         // somewhere in the text output
  const char* result_name;  // JSON result_name, or null when no result
  const char* data_kind;    // JSON data_kind
};

const std::vector<CommandCase>& CommandCases() {
  static const std::vector<CommandCase> cases = {
      {{"check-account", "S1", "B1", "A1", "secret", "K1"},
       0,
       "check-account: Ok (0)",
       "server status \"0000\", payload \"account ok\"",
       "Ok",
       "status"},
      // The server's refusal inside an Ok result has an exit code of its own.
      {{"check-account", "S1", "B1", "A1", "wrong", "K1"},
       7,
       "check-account: Ok (0), refused by the server (status \"0001\")",
       "server status \"0001\", payload \"wrong password\"",
       "Ok",
       "status"},
      {{"check-account", "S1", "B1", "NOBODY", "x", "K1"},
       7,
       "check-account: Ok (0), refused by the server (status \"0002\")",
       "server status \"0002\"",
       "Ok",
       "status"},
      {{"change-password", "S1", "B1", "A2", "hunter2", "n3w"},
       0,
       "change-password: Ok (0)",
       "payload \"password changed\"",
       "Ok",
       "status"},
      {{"query", "S1", "B1", "A1", "NAME,KEY,NOPE"},
       0,
       "query: Ok (0)",
       "    KEY         5  00 01 7f 80 ff\n",
       "Ok",
       "table"},
      {{"query", "S1", "B1", "A1", "NAME", "--refresh"},
       0,
       "query: Ok (0)",
       "    NAME       11  \"Alice Smith\"\n",
       "Ok",
       "table"},
      {{"open-page", "S1", "B1", "A1", "7", "K1"},
       0,
       "open-page: Ok (0)",
       "",
       "Ok",
       "none"},
      {{"sales-auth", "S1", "B1"},
       0,
       "sales-auth: Ok (0)",
       "payload \"sales authorised\"",
       "Ok",
       "status"},
      {{"allow", "A1", "on"}, 0, "allow: Ok (0)", "", "Ok", "none"},
      {{"allow", "A1", "off"}, 0, "allow: Ok (0)", "", "Ok", "none"},
      {{"xml",
        "<Request Cmd=\"10\"><Parameters Count=\"2\"><P0>S1</P0><P1>B1</P1>"
        "</Parameters></Request>"},
       0,
       "xml: Ok (0)",
       "payload \"sales authorised\"",
       "Ok",
       "status"},
      {{"xml",
        "<Request Cmd=\"1\"><Parameters Count=\"4\"><P0>S1</P0>"
        "</Parameters></Request>"},
       12,
       "xml: BadParameters (2)",
       "",
       "BadParameters",
       "status"},
      {{"xml", "<Request Cmd=\"42\"/>"},
       15,
       "xml: NotPerformed (5)",
       "",
       "NotPerformed",
       "none"},
      // A URL longer than the engine sends (2047 bytes) is refused unsent.
      {{"check-account", "S1", "B1", "A1", std::string(9000, 'p'), "K1"},
       11,
       "check-account: NoResponse (1)",
       "",
       "NoResponse",
       "status"},
      {{"xml", "this is not a request"},
       1,
       "xml: not accepted: ",
       "",
       nullptr,
       nullptr},
  };
  return cases;
}

TEST(BekCliTest, SynchronousSubcommands) {
  for (const CommandCase& c : CommandCases()) {
    SCOPED_TRACE(Describe(c.args));
    const ProcessResult run = RunBek(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(FirstLine(run.out).rfind(c.first_line, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(BekCliTest, QueuedSubcommandsGiveTheSameResults) {
  for (const CommandCase& c : CommandCases()) {
    std::vector<std::string> args = c.args;
    args.push_back("--queued");
    SCOPED_TRACE(Describe(args));
    const ProcessResult run = RunBek(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(FirstLine(run.out).rfind(c.first_line, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    if (c.result_name != nullptr) {
      // The engine's first request cookie, from NewCookie.
      EXPECT_NE(FirstLine(run.out).find(", cookie 1, after "),
                std::string::npos)
          << run.out;
    }
  }
}

TEST(BekCliTest, JsonOutputForEverySubcommand) {
  for (const bool queued : {false, true}) {
    for (const CommandCase& c : CommandCases()) {
      std::vector<std::string> args = c.args;
      args.push_back("--json");
      if (queued) args.push_back("--queued");
      SCOPED_TRACE(Describe(args));
      const ProcessResult run = RunBek(args);
      EXPECT_EQ(run.exit_code, c.exit_code);
      const Json json = ParseOutput(run);
      ASSERT_NE(json.Get("exit_code"), nullptr);
      EXPECT_EQ(json.Get("exit_code")->number, c.exit_code);
      EXPECT_EQ(json.Get("command")->text, c.args[0]);
      EXPECT_EQ(json.Get("mode")->text, queued ? "queued" : "sync");
      if (c.result_name == nullptr) {
        EXPECT_EQ(json.Get("outcome")->text, "not_accepted");
        continue;
      }
      EXPECT_EQ(json.Get("outcome")->text, "result");
      EXPECT_EQ(json.Get("result_name")->text, c.result_name);
      EXPECT_EQ(json.Get("data_kind")->text, c.data_kind);
    }
  }
}

TEST(BekCliTest, JsonTableRecords) {
  const ProcessResult run =
      RunBek({"--json", "query", "S1", "B1", "A1", "NAME,KEY"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json json = ParseOutput(run);
  const Json* data = json.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("kind")->text, "table");
  EXPECT_EQ(data->Get("status")->text, "0000");
  EXPECT_EQ(data->Get("pieces")->number, 2);
  const Json& records = *data->Get("records");
  ASSERT_EQ(records.items.size(), 2u);
  EXPECT_EQ(records.items[0].Get("field")->text, "NAME");
  EXPECT_EQ(records.items[0].Get("text")->text, "Alice Smith");
  EXPECT_EQ(records.items[1].Get("field")->text, "KEY");
  EXPECT_TRUE(records.items[1].Get("text")->IsNull());
  EXPECT_EQ(records.items[1].Get("hex")->text, "00017f80ff");
}

// A data file for the embedded back-end, removed with the object.
class DataFile {
 public:
  explicit DataFile(const std::string& text) {
    char path[] = "/tmp/bek_cli_test_XXXXXX";
    const int fd = mkstemp(path);
    path_ = path;
    if (fd >= 0) {
      const ssize_t written = write(fd, text.data(), text.size());
      (void)written;
      close(fd);
    }
  }
  ~DataFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BekCliTest, ParametersReachTheServerUnchanged) {
  // Markup characters, quotes, blanks and percent signs in account and
  // password: the server only says "account ok" when both arrived intact.
  const std::string account = "X&<1>%2";
  const std::string password = "a&b<c>\"d'e f=%41";
  const DataFile data("account " + account + " password " + password +
                      "\n"
                      "field " +
                      account +
                      " Q say \"hi\" \\ now\n"
                      "hexfield " +
                      account + " BIN 00 ff 80 0a 22 5c\n");
  const ProcessResult ok = RunBek({"--data", data.path(), "check-account",
                                   "S&1", "B<1", account, password, "K\"1"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("payload \"account ok\""), std::string::npos) << ok.out;
  const ProcessResult wrong =
      RunBek({"--data", data.path(), "check-account", "S1", "B1", account,
              password.substr(1), "K1"});
  EXPECT_NE(wrong.out.find("payload \"wrong password\""), std::string::npos)
      << wrong.out;

  const ProcessResult query = RunBek(
      {"--data", data.path(), "--json", "query", "S1", "B1", account, "Q,BIN"});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  const Json json = ParseOutput(query);
  const Json& records = *json.Get("data")->Get("records");
  ASSERT_EQ(records.items.size(), 2u);
  EXPECT_EQ(records.items[0].Get("text")->text, "say \"hi\" \\ now");
  EXPECT_TRUE(records.items[1].Get("text")->IsNull());
  EXPECT_EQ(records.items[1].Get("hex")->text, "00ff800a225c");
}

TEST(BekCliTest, AsyncDataThatComesWithTheSubmission) {
  // With no delay the server answers the submission with the data, so the
  // engine delivers it at once (as command 4) and no poll is needed.
  const ProcessResult run =
      RunBek({"--async-delay", "0", "async", "S1", "B1", "A1", "BAL"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FirstLine(run.out).rfind("async: Ok (0), cookie 1, after ", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("field \"BAL\", 7 bytes: \"1024.50\""),
            std::string::npos)
      << run.out;

  const ProcessResult json = RunBek(
      {"--async-delay", "0", "--json", "async", "S1", "B1", "A1", "BAL"});
  const Json parsed = ParseOutput(json);
  EXPECT_EQ(parsed.Get("delivered_cmd")->number, 4);
  EXPECT_EQ(parsed.Get("data")->Get("kind")->text, "async");
  EXPECT_EQ(parsed.Get("data")->Get("key")->text, "BAL");
  EXPECT_EQ(parsed.Get("data")->Get("text")->text, "1024.50");
}

TEST(BekCliTest, AsyncCancelledWhilePending) {
  const ProcessResult run =
      RunBek({"--async-delay", "60000", "--server-log", "async", "S1", "B1",
              "A1", "NAME", "--cancel-after", "400"});
  // The cancel it was asked for worked.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(FirstLine(run.out).rfind("async: cancelled after ", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("Cancel returned 0, no result will be delivered"),
            std::string::npos)
      << run.out;
  // stderr is not a terminal here: plain progress lines, one per state.
  EXPECT_NE(run.err.find("async NAME: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("pending; waiting for the engine's poll"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  // The engine withdrew the query on the server.
  EXPECT_NE(run.err.find("server: asynccancel "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("-> 200 0020"), std::string::npos) << run.err;

  const ProcessResult json =
      RunBek({"--json", "--async-delay", "60000", "async", "S1", "B1", "A1",
              "NAME", "--cancel-after", "200"});
  EXPECT_EQ(json.exit_code, 0);
  const Json parsed = ParseOutput(json);
  EXPECT_EQ(parsed.Get("outcome")->text, "cancelled");
  EXPECT_EQ(parsed.Get("cancel_result")->number, 0);
}

TEST(BekCliTest, AsyncQueryThatEndsWithoutData) {
  // The server answers "0001" with no payload for an account it does not
  // know: the engine delivers result Ok with an empty block. The delivery
  // does not carry the server's status; bek takes it from the embedded
  // back-end's record and reports the refusal.
  const ProcessResult run =
      RunBek({"--async-delay", "0", "async", "S1", "B1", "A9", "CUR"});
  EXPECT_EQ(run.exit_code, 7) << run.err;
  EXPECT_EQ(FirstLine(run.out).rfind("async: Ok (0), refused by the server "
                                     "(status \"0001\"), cookie 1, after ",
                                     0),
            0u)
      << run.out;
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
            "  server status \"0001\"\n  no data\n")
      << run.out;
  const ProcessResult json = RunBek(
      {"--async-delay", "0", "--json", "async", "S1", "B1", "A9", "CUR"});
  const Json parsed = ParseOutput(json);
  EXPECT_EQ(parsed.Get("length")->number, 0);
  EXPECT_TRUE(parsed.Get("data")->IsNull());
  EXPECT_EQ(parsed.Get("server_status")->text, "0001");
  EXPECT_EQ(parsed.Get("server_verdict")->text, "refused");
  EXPECT_EQ(parsed.Get("exit_code")->number, 7);
}

TEST(BekCliTest, AsyncWithAFieldListIsAUsageError) {
  // Without this check the engine would take the query, refuse it at every
  // submission and never deliver: bek would wait out its whole time-out.
  const ProcessResult run =
      RunBek({"async", "S1", "B1", "A1", "NAME,BAL"}, std::chrono::seconds(60));
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 64);
  EXPECT_EQ(run.err,
            "bek: async: FIELD names one field (no comma), got 'NAME,BAL'; "
            "try 'bek async --help'\n");
  EXPECT_EQ(run.out, "");
}

TEST(BekCliTest, QueuedWaitEndsAtTheTimeout) {
  const ProcessResult run = RunBek({"--async-delay", "60000", "async", "S1",
                                    "B1", "A1", "NAME", "--timeout", "300"});
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_EQ(FirstLine(run.out).rfind("async: no result within ", 0), 0u)
      << run.out;
}

TEST(BekCliTest, NoticeHasNoResultOfItsOwn) {
  // Synchronously the engine has no operation for a notice.
  const ProcessResult sync = RunBek({"notice", "Q1"});
  EXPECT_EQ(sync.exit_code, 15);
  EXPECT_EQ(FirstLine(sync.out).rfind("notice: NotPerformed (5)", 0), 0u)
      << sync.out;
  // Queued, the poll manager takes it; no token has that id here.
  const ProcessResult queued =
      RunBek({"notice", "Q1", "--queued", "--timeout", "300"});
  EXPECT_EQ(queued.exit_code, 0) << queued.err;
  EXPECT_EQ(FirstLine(queued.out),
            "notice: accepted (cookie 1); a notice has no result of its own");
  const ProcessResult json =
      RunBek({"--json", "notice", "Q1", "--queued", "--timeout", "300"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const Json parsed = ParseOutput(json);
  EXPECT_EQ(parsed.Get("outcome")->text, "no_result");
  EXPECT_EQ(parsed.Get("cookie")->number, 1);
  EXPECT_EQ(parsed.Get("exit_code")->number, 0);
}

// A back-end in this process, for --host, recording the requests it served.
class ExternalServer {
 public:
  ExternalServer() {
    server::ServerOptions options;
    options.log_sink = [this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      recorded_.notify_all();
    };
    server_ = std::make_unique<server::BekServer>(std::move(options));
    port_ = server_->Start("127.0.0.1", 0);
  }
  ~ExternalServer() { server_->Stop(); }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The recorded lines once there are at least `count` (the server records
  // a request just after answering it), or after a generous wait.
  std::vector<std::string> WaitForLines(std::size_t count) {
    std::unique_lock lock(mutex_);
    recorded_.wait_for(lock, std::chrono::seconds(30),
                       [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::unique_ptr<server::BekServer> server_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

TEST(BekCliTest, HostOptionUsesTheGivenServer) {
  ExternalServer server;
  ASSERT_GT(server.port(), 0);
  const ProcessResult query =
      RunBek({"--host", server.HostPort(), "--vdir", "some/dir", "query", "S1",
              "B1", "A1", "NAME,BAL"});
  EXPECT_EQ(query.exit_code, 0) << query.err;
  EXPECT_NE(query.out.find("\"Alice Smith\""), std::string::npos) << query.out;
  const ProcessResult check =
      RunBek({"--host", server.HostPort(), "check-account", "S1", "B1", "A1",
              "secret", "K1", "--queued"});
  EXPECT_EQ(check.exit_code, 0) << check.err;

  // The server logs a request after its answer has gone out, so the two
  // lines may come in either order.
  std::vector<std::string> lines = server.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  if (lines[0].find(" query2 ") == std::string::npos) {
    std::swap(lines[0], lines[1]);
  }
  EXPECT_NE(lines[0].find(" query2 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("FID=NAME,BAL "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" checkacc "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("pwd=***"), std::string::npos) << lines[1];
}

TEST(BekCliTest, UnreachableHost) {
  // Bound but not listening for the whole test, so no other test process
  // can take the port meanwhile.
  const RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  const std::string host = refusing.HostPort();
  const ProcessResult check =
      RunBek({"--host", host, "check-account", "S1", "B1", "A1", "x", "K1"});
  EXPECT_EQ(check.exit_code, 11);
  EXPECT_EQ(FirstLine(check.out).rfind("check-account: NoResponse (1)", 0), 0u)
      << check.out;
  // The reason, as the engine logged it (libcurl's words name the port).
  EXPECT_NE(check.out.find("\n  reason: "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("port " + std::to_string(refusing.port())),
            std::string::npos)
      << check.out;
  // A table query still answers Ok, with what the (empty) cache holds: an
  // empty table status, which is no server's answer.
  const ProcessResult query =
      RunBek({"--host", host, "query", "S1", "B1", "A1", "NAME"});
  EXPECT_EQ(query.exit_code, 6);
  EXPECT_EQ(FirstLine(query.out).rfind(
                "query: Ok (0), no answer from the server, ", 0),
            0u)
      << query.out;
  EXPECT_NE(query.out.find("table status empty, expires none"),
            std::string::npos)
      << query.out;
  EXPECT_NE(query.out.find("\n  reason: "), std::string::npos) << query.out;
  const ProcessResult json =
      RunBek({"--json", "--host", host, "query", "S1", "B1", "A1", "NAME"});
  const Json parsed = ParseOutput(json);
  EXPECT_EQ(parsed.Get("exit_code")->number, 6);
  EXPECT_EQ(parsed.Get("server_verdict")->text, "no_answer");
  EXPECT_TRUE(parsed.Get("server_status")->IsNull());
  EXPECT_NE(parsed.Get("failure_reason")->text.find("onnect"),
            std::string::npos);
}

TEST(BekCliTest, TlsRefusalShowsItsReason) {
  // A TLS back-end on an ephemeral port whose CA the engine is not told
  // about: the exchange is refused, and bek prints why.
  bek::testing::TestCa ca;
  bek::testing::TestHttpServer server(ca.Issue({"localhost"}, {"127.0.0.1"}));
  bek::testing::ScopedSettingsFile settings("[http]\ntls = \"always\"\n");
  const ProcessResult check =
      RunBek({"--host", server.HostPort(), "check-account", "S1", "B1", "A1",
              "x", "K1"});
  EXPECT_EQ(check.exit_code, 11);
  EXPECT_NE(check.out.find("\n  reason: TLS: SSL certificate problem"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(server.RequestCount(), 0u);

  // Told about the CA, the same exchange gets through.
  bek::testing::TempDir dir;
  bek::testing::ScopedSettingsFile trusted(
      "[http]\ntls = \"always\"\nca_file = \"" +
      dir.Write("ca.pem", ca.CertPem()) + "\"\n");
  server.SetDefault(bek::testing::ScriptedResponse::Ok("0000"));
  const ProcessResult ok = RunBek({"--host", server.HostPort(), "check-account",
                                   "S1", "B1", "A1", "x", "K1"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(BekCliTest, EmbeddedServerThatCannotStart) {
  const ProcessResult run =
      RunBek({"--data", "/nonexistent/bek-data.txt", "sales-auth", "S1", "B1"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err.rfind("bek: ", 0), 0u) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace bek::cli
