// What bek makes of an Ok result (the server's status in it, or the absence
// of any server answer), the failure reason it reads from the engine's log,
// and the host texts, options and request sources it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bek_cli_json.h"
#include "bek_cli_process.h"
#include "cli_args.h"
#include "failure_log.h"
#include "output.h"
#include "result_view.h"

namespace bek::cli {
namespace {

using testing::Json;
using testing::ParseJson;
using testing::ProcessResult;
using testing::RunBek;

// Checks how bek reads results and refuses input, at two levels. Most tests call functions
// directly: an Outcome becomes a verdict, an exit code and JSON, log text yields a failure reason,
// and hosts or argument lists are accepted or turned down. The rest start the program through
// RunBek and look at its exit code and its two output streams. Le32, StatusBody and EmptyTable
// build the reply bytes for the verdict table. Tests that need files create them under the
// temporary directory, with the process id in the name, and remove them at the end.
std::string Le32(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  return {static_cast<char>(bits & 0xff), static_cast<char>(bits >> 8 & 0xff),
          static_cast<char>(bits >> 16 & 0xff),
          static_cast<char>(bits >> 24 & 0xff)};
}

// Lays out the status, a four-byte little-endian payload length and the payload.
// StatusBody("0000", "ok") gives ten bytes: four '0' characters, 02 00 00 00, then 'o' and 'k'.
// The status is copied as it stands, so it must be four characters long for the length to start at
// offset 4.
Bytes StatusBody(const std::string& status, const std::string& payload) {
  const std::string block =
      status + Le32(static_cast<int32_t>(payload.size())) + payload;
  return Bytes(block.begin(), block.end());
}

Bytes EmptyTable(const std::string& status) {
  std::string block = status;
  // Pads an empty status to four NUL bytes, so the result is 16 bytes whatever the status.
  // EmptyTable("") is therefore all zeros, which the table below expects to be read as no answer
  // rather than as a refusal.
  block.resize(4, '\0');
  block += std::string(12, '\0');
  return Bytes(block.begin(), block.end());
}

TEST(BekCliTruthTest, ServerVerdictAndExitCodePerCommand) {
  struct Case {
    const char* name;
    int32_t cmd;
    bool queued;
    int32_t result;
    Bytes data;
    // A status handed over beside the data. Only the queued async rows set it, because their bytes
    // hold no status block; with neither source the verdict has to be kUnknown.
    std::optional<std::string> reported;
    ServerVerdict verdict;
    // A refusal gives 7 and a reply with no answer in it gives 6. An unknown verdict doesn't fail
    // by itself: it gives 0 when the result is 0, and 11 in the row whose result is 1.
    int exit_code;
  };
  // The same status means different things per command: "0010" is accepted for commands 4 and 5,
  // while command 6 accepts "0020" and takes "0000" as a refusal. The "not Ok" row carries a
  // refusing body, yet a nonzero result keeps that body from being judged.
  const std::vector<Case> cases = {
      {"check ok",
       1,
       false,
       0,
       StatusBody("0000", "ok"),
       {},
       ServerVerdict::kAccepted,
       0},
      {"check refused",
       1,
       false,
       0,
       StatusBody("0001", "no"),
       {},
       ServerVerdict::kRefused,
       7},
      {"password refused",
       2,
       true,
       0,
       StatusBody("0002", ""),
       {},
       ServerVerdict::kRefused,
       7},
      {"sales ok",
       10,
       false,
       0,
       StatusBody("0000", "yes"),
       {},
       ServerVerdict::kAccepted,
       0},
      {"sync asyncquery pending",
       4,
       false,
       0,
       StatusBody("0010", "Q1"),
       {},
       ServerVerdict::kAccepted,
       0},
      {"sync asyncquery refused",
       4,
       false,
       0,
       StatusBody("0001", ""),
       {},
       ServerVerdict::kRefused,
       7},
      {"asynccheck pending",
       5,
       false,
       0,
       StatusBody("0010", ""),
       {},
       ServerVerdict::kAccepted,
       0},
      {"asynccheck unknown query",
       5,
       false,
       0,
       StatusBody("9999", ""),
       {},
       ServerVerdict::kRefused,
       7},
      {"asynccancel confirmed",
       6,
       false,
       0,
       StatusBody("0020", ""),
       {},
       ServerVerdict::kAccepted,
       0},
      {"asynccancel refused",
       6,
       false,
       0,
       StatusBody("0000", ""),
       {},
       ServerVerdict::kRefused,
       7},
      {"table ok",
       3,
       false,
       0,
       EmptyTable("0000"),
       {},
       ServerVerdict::kAccepted,
       0},
      {"table refused",
       3,
       true,
       0,
       EmptyTable("0001"),
       {},
       ServerVerdict::kRefused,
       7},
      {"table without answer",
       3,
       false,
       0,
       EmptyTable(""),
       {},
       ServerVerdict::kNoAnswer,
       6},
      {"queued async, status known", 4, true, 0, Bytes{'B', 'A', 'L', 0},
       "0000", ServerVerdict::kAccepted, 0},
      {"queued async refused", 4, true, 0, Bytes{}, "0001",
       ServerVerdict::kRefused, 7},
      {"queued async, status unknown", 4, true, 0, Bytes{}, std::nullopt,
       ServerVerdict::kUnknown, 0},
      {"not a status body",
       1,
       false,
       0,
       Bytes{'x'},
       {},
       ServerVerdict::kUnknown,
       0},
      {"not Ok",
       1,
       false,
       1,
       StatusBody("0001", ""),
       {},
       ServerVerdict::kUnknown,
       11},
      {"no data command", 9, false, 0, Bytes{}, {}, ServerVerdict::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    outcome.cmd = c.cmd;
    outcome.queued = c.queued;
    outcome.result = c.result;
    // Empty bytes normally stand for no data, as in the command 9 row. Command 4 is the exception,
    // so that its queued rows with empty bytes describe a result that arrived with zero length.
    outcome.has_data = !c.data.empty() || c.cmd == 4;
    outcome.data = c.data;
    outcome.reported_status = c.reported;
    EXPECT_EQ(ServerAnswerOf(outcome).verdict, c.verdict);
    EXPECT_EQ(ExitCodeFor(outcome), c.exit_code);
    Json json;
    // An assertion, because the next line reads a member of the parsed object. A failure here
    // leaves the whole test, so later rows don't run.
    ASSERT_TRUE(ParseJson(FormatJson(outcome), &json));
    EXPECT_EQ(json.Get("exit_code")->number, c.exit_code);
  }
}

TEST(BekCliTruthTest, FailureReasonFromLogText) {
  const std::string text =
      "2026-01-01 10:00:00.000 [11] [64] Get URL: time=0 ms "
      "URL=http://127.0.0.1:9/bek/checkacc.aspx?pwd=***\n"
      "2026-01-01 10:00:00.001 [11] [64] Request failed: first reason\n"
      "2026-01-01 10:00:00.002 [12] [64] Get URL: time=0 ms "
      "URL=http://10.0.0.1:9/bek/x\n"
      "2026-01-01 10:00:00.003 [11] [64] Get URL: time=0 ms "
      "URL=http://127.0.0.1:9/bek/query2.aspx?SID=S\n"
      // Thread 12's failure comes between thread 11's two lines.
      "2026-01-01 10:00:00.004 [12] [64] Request failed: other host\n"
      "2026-01-01 10:00:00.005 [11] [64] Request failed: Failed to connect "
      "to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server\n"
      "2026-01-01 10:00:00.006 [13] [64] Get URL: time=0 ms "
      "URL=http://127.0.0.1:91/bek/x\n"
      "2026-01-01 10:00:00.007 [13] [64] Request failed: a longer port\n"
      "2026-01-01 10:00:00.008 [14] [64] Request failed: no Get URL line\n"
      "cut off line";
  // Port 91 begins with 9 and its failure is logged later, so matching the address as a mere
  // prefix would return "a longer port" here. Taking the last failure regardless of thread would
  // return thread 14's text.
  EXPECT_EQ(LastFailureReason(text, "127.0.0.1:9"),
            "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't "
            "connect to server");
  EXPECT_EQ(LastFailureReason(text, "10.0.0.1:9"), "other host");
  EXPECT_EQ(LastFailureReason(text, "127.0.0.1:91"), "a longer port");
  EXPECT_EQ(LastFailureReason(text, "127.0.0.2:9"), std::nullopt);
  EXPECT_EQ(LastFailureReason("", "127.0.0.1:9"), std::nullopt);
  // A request spoken over TLS is logged with https.
  const std::string tls_text =
      "2026-01-01 10:00:00.000 [11] [64] Get URL: time=3 ms "
      "URL=https://127.0.0.1:8443/bek/x\n"
      "2026-01-01 10:00:00.001 [11] [64] Request failed: TLS: SSL "
      "certificate problem: certificate has expired\n";
  // The reason has colons of its own and must come back whole, starting right after "Request
  // failed: ".
  EXPECT_EQ(LastFailureReason(tls_text, "127.0.0.1:8443"),
            "TLS: SSL certificate problem: certificate has expired");
}

// The engine ends both lines with the request's tag; the reason is given
// without it, and a reason that merely looks like one keeps its text.
TEST(BekCliTruthTest, FailureReasonLeavesTheRequestTagOut) {
  // A tag is dropped only when it is complete: cmd= with a number, optionally followed by cookie=
  // with a number. "cmd=x", a bare "cmd=" and a cookie= lacking its number stay part of the
  // reason.
  struct Case {
    const char* failed;
    const char* reason;
  } cases[] = {
      {"Couldn't connect cmd=1", "Couldn't connect"},
      {"Couldn't connect cmd=3 cookie=17", "Couldn't connect"},
      {"timed out cmd=x", "timed out cmd=x"},
      {"timed out cmd=3 cookie=", "timed out cmd=3 cookie="},
      {"cmd=", "cmd="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    // The Get URL line ends with a tag too, so the address must still be recognised when text
    // follows the URL.
    const std::string text =
        std::string("d t [1] [64] Get URL: time=0 ms URL=http://h:1/v/x "
                    "cmd=1\n") +
        "d t [1] [64] Request failed: " + c.failed + "\n";
    EXPECT_EQ(LastFailureReason(text, "h:1"), c.reason);
  }
}

TEST(BekCliTruthTest, LogMarkReadsOnlyWhatCameAfterIt) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("bek_log_mark_" + std::to_string(::getpid()));
  // Clears whatever an earlier process with the same id may have left; an old log in there would
  // break the checks that expect nothing.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Today's file name, as the engine makes it.
  const LogMark before_file = LogMark::At(dir.string());
  EXPECT_EQ(before_file.FailureSince("h:1"), std::nullopt);
  std::string name;
  for (const auto& entry : fs::directory_iterator(dir)) {
    name = entry.path().string();
  }
  EXPECT_EQ(name, "");  // marking creates nothing
  const std::time_t now = std::time(nullptr);
  // The file name carries the local date, so the time is broken down with localtime_r and not as
  // UTC; near midnight the two can name different days.
  std::tm local{};
  localtime_r(&now, &local);
  char file[64];
  std::strftime(file, sizeof file, "ZQBEKObj_%Y-%m-%d.log", &local);
  {
    // The enclosing block closes the stream, which puts both lines on disk before the next mark is
    // taken.
    std::ofstream out(dir / file);
    out << "d t [1] [64] Get URL: time=0 ms URL=http://h:1/v\n"
           "d t [1] [64] Request failed: old\n";
  }
  // Taken after the "old" pair was written, so that failure lies before the mark and must not be
  // reported.
  const LogMark mark = LogMark::At(dir.string());
  EXPECT_EQ(mark.FailureSince("h:1"), std::nullopt);
  EXPECT_EQ(before_file.FailureSince("h:1"), "old");
  {
    // Append mode keeps the earlier lines in place. A plain open would truncate the file and shift
    // the position the mark relies on.
    std::ofstream out(dir / file, std::ios::app);
    out << "d t [2] [64] Get URL: time=0 ms URL=http://h:1/v\n"
           "d t [2] [64] Request failed: new\n";
  }
  EXPECT_EQ(mark.FailureSince("h:1"), "new");
  // An empty directory name has to give no reason rather than an error.
  EXPECT_EQ(LogMark::At("").FailureSince("h:1"), std::nullopt);
  fs::remove_all(dir);
}

TEST(BekCliTruthTest, HostTexts) {
  // Ports run from 1 to 65535, and the eleven-digit one checks a number too big for 32 bits. An
  // IPv6 address needs its brackets, and a port after them needs a colon. Schemes, paths, user
  // names and white space are refused.
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"localhost:1", true},
      {"back-end.example_1.net:65535", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"", false},
      {"http://127.0.0.1:8080", false},
      {"https://h", false},
      {"127.0.0.1 :8080", false},
      {"127.0.0.1:8080/bek", false},
      {"user@h:1", false},
      {"h:0", false},
      {"h:65536", false},
      {"h:99999999999", false},
      {"h:", false},
      {"h:http", false},
      {":8080", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]8080", false},
      {"h\t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<std::string> problem = HostProblem(c.host);
    // HostProblem returns a description of what is wrong, so an empty optional means the host is
    // accepted. The description is printed when the expectation fails.
    EXPECT_EQ(!problem.has_value(), c.ok) << problem.value_or("");
  }
}

TEST(BekCliTruthTest, RefusedCombinations) {
  // The rows vary where the options stand, before or after the command, and use both "--host h:1"
  // and "--host=h:1", since the conflict must be found in each form.
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  } cases[] = {
      {{"--host", "h:1", "--async-delay", "5", "async", "S", "B", "A", "F"},
       "--async-delay sets up the embedded back-end, which --host replaces"},
      {{"--data", "f", "--host", "h:1", "sales-auth", "S", "B"},
       "--data sets up the embedded back-end"},
      {{"sales-auth", "S", "B", "--host=h:1", "--server-log"},
       "--server-log sets up the embedded back-end"},
      {{"sales-auth", "S", "B", "--timeout", "100"},
       "sales-auth: --timeout bounds the wait for a queued result"},
      {{"xml", "@"}, "xml: @FILE needs a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_part);
    const ParseResult parsed = ParseCommandLine(c.args);
    EXPECT_FALSE(parsed.invocation);
    // Looks for the part anywhere in the error, leaving the surrounding wording free to change.
    EXPECT_NE(parsed.error.find(c.message_part), std::string::npos)
        << parsed.error;
  }
  // Still accepted: --timeout where there is a queued wait, and the
  // embedded back-end's options without --host.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"sales-auth", "S", "B", "--queued", "--timeout", "100"},
           {"async", "S", "B", "A", "F", "--timeout", "100"},
           {"--async-delay", "5", "--server-log", "async", "S", "B", "A", "F"},
       }) {
    EXPECT_TRUE(ParseCommandLine(args).invocation) << args[0];
  }
}

TEST(BekCliTruthTest, BadHostIsRefusedBeforeConnecting) {
  for (const char* host : {"http://127.0.0.1:1", "127.0.0.1:70000", "a b"}) {
    SCOPED_TRACE(host);
    // The account arguments are complete, so the host is the only thing left to refuse.
    const ProcessResult run =
        RunBek({"--host", host, "check-account", "S1", "B1", "A1", "x", "K1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 tests for a prefix: the message must begin with the quoted host, while
    // the explanation after the last colon is left open.
    EXPECT_EQ(
        run.err.rfind(
            "bek: --host '" + std::string(host) + "' is not HOST[:PORT]: ", 0),
        0u)
        << run.err;
  }
}

TEST(BekCliTruthTest, XmlFromStandardInputAndFromAFile) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() /
                        ("bek_xml_" + std::to_string(::getpid()) + ".xml");
  {
    std::ofstream out(file);
    out << "<Request Cmd=\"10\"><Parameters Count=\"2\"><P0>S1</P0>"
           "<P1>B1</P1></Parameters></Request>\n";
  }
  const ProcessResult from_file = RunBek({"xml", "@" + file.string()});
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_NE(from_file.out.find("payload \"sales authorised\""),
            std::string::npos)
      << from_file.out;
  // With "-" the request comes from standard input, which RunBek takes from the file named in its
  // third argument. The same request must give the same payload as the @FILE form.
  const ProcessResult from_stdin =
      RunBek({"xml", "-"}, std::chrono::seconds(120), file.string());
  EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
  EXPECT_NE(from_stdin.out.find("payload \"sales authorised\""),
            std::string::npos)
      << from_stdin.out;

  // Too large for bek to read, and a file that is not there.
  {
    std::ofstream out(file);
    // Reopening truncates the file, leaving only spaces, one byte over the limit. The message
    // expected below spells the limit out as 1048576, so changing the constant means changing that
    // text as well.
    out << std::string(kMaxXmlInputBytes + 1, ' ');
  }
  const ProcessResult too_large = RunBek({"xml", "@" + file.string()});
  EXPECT_EQ(too_large.exit_code, 64);
  EXPECT_NE(too_large.err.find("holds more than 1048576 bytes"),
            std::string::npos)
      << too_large.err;
  // Both the clean-up and the setup for the last case, which needs a path that no longer exists.
  fs::remove(file);
  const ProcessResult missing = RunBek({"xml", "@" + file.string()});
  EXPECT_EQ(missing.exit_code, 64);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST(BekCliTruthTest, VersionAndHelpNameTheLogDirectory) {
  namespace fs = std::filesystem;
  const ProcessResult version = RunBek({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("bek ", 0), 0u) << version.out;
  // The library lives in the build tree, which can be written: its Log.
  const std::string line = "engine log directory: ";
  const std::size_t at = version.out.find(line);
  // Must hold before the position is used: the directory is cut out from the end of the label to
  // the end of the line. With the 22-character label at 20 and the newline at 60, that is 18
  // characters from 42.
  ASSERT_NE(at, std::string::npos) << version.out;
  const std::string dir = version.out.substr(
      at + line.size(), version.out.find('\n', at) - at - line.size());
  EXPECT_EQ(fs::path(dir).filename(), "Log");
  const ProcessResult help = RunBek({"--help"});
  // Searches the help for the directory that --version printed, so the two outputs have to agree.
  EXPECT_NE(help.out.find("The engine's log directory: " + dir),
            std::string::npos)
      << help.out;
}

TEST(BekCliTruthTest, NoticeHelpNamesOneDefault) {
  const ProcessResult help = RunBek({"notice", "--help"});
  EXPECT_NE(help.out.find("(default 1000)"), std::string::npos) << help.out;
  // Here npos is the wanted result: the help must not offer a second default beside 1000.
  EXPECT_EQ(help.out.find("(default 130000)"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace bek::cli
