/*
 * Walks a connected engine through a fixed series of real requests, prints what came back and
 * checks it against the expected outcome. RunDemo builds a Demo for one call of Run, where each
 * step goes through Heading, Send, ShowServer and Expect; Send returns a Step holding the outcome
 * and, with an embedded server, the requests that reached it. The steps depend on their order,
 * because they share the engine's cache and its allowed-account set. A failed check is counted and
 * the walk goes on, so the exit code is settled only at the end.
 */
#include "demo.h"

#include <bekobj/bekobj.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "progress.h"
#include "request_xml.h"
#include "run_request.h"

namespace bek::cli {
namespace {

// The cancel step needs its query to be still pending at this moment, so this has to stay well
// below the 5000 ms between the engine's polls. The step's heading is built from the same
// constant.
constexpr int64_t kCancelAfterMs = 500;
// Counted in bytes and including the indent.
constexpr std::size_t kLineWidth = 78;

// `text` broken into lines of at most kLineWidth columns at blanks, each
// line led by `indent`.
std::string Wrap(const std::string& text, const std::string& indent) {
  std::string out;
  std::string line = indent;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    // The first half keeps a word that is too long by itself from pushing out an empty line: it
    // gets a line of its own, unbroken. The 1 is the joining blank, so a line of 70 still takes a
    // word of 7 (70 + 1 + 7 = 78) but not one of 8.
    if (line.size() > indent.size() &&
        line.size() + 1 + word.size() > kLineWidth) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
    pos = end + 1;
  }
  // Flushes the last, partly filled line. Empty text leaves only the indent here and so yields an
  // empty string.
  if (line.size() > indent.size()) out += line + "\n";
  return out;
}

class Demo {
 public:
  Demo(EngineSession& engine, const std::string& host,
       const EmbeddedServer* server, std::FILE* out, std::FILE* progress,
       bool progress_live)
      : engine_(engine),
        host_(host),
        server_(server),
        out_(out),
        progress_(progress),
        progress_live_(progress_live) {}

  int Run();

 private:
  // Without an embedded server `served` stays empty whatever the engine sent, so an empty list
  // means "no request" only when Counted() is true.
  struct Step {
    Outcome outcome;
    // Requests the back-end served during the step (embedded server only).
    std::vector<ServedRequest> served;
  };

  // Flushed at once, so that the steps and the progress lines on the other
  // stream stay in order when both go to one file.
  void Say(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }
  void Heading(const std::string& title, const std::string& what,
               const std::string& same_as);
  Step Send(const std::string& command, int32_t cmd,
            const std::vector<std::string>& params, bool queued = false,
            std::optional<int64_t> cancel_after_ms = std::nullopt);
  void ShowServer(const Step& step, const std::string& when_none);
  void Expect(bool ok, const std::string& what);

  // True when the check is meaningful here (an embedded back-end).
  bool Counted() const { return server_ != nullptr; }

  EngineSession& engine_;
  const std::string host_;
  // Null when the back-end is a separate one. The results are still checked then, so they match
  // only if that back-end holds the same accounts and data; just the request checks are left out.
  const EmbeddedServer* const server_;
  std::FILE* const out_;
  std::FILE* const progress_;
  const bool progress_live_;
  // Advanced by Heading, not by Send, so several requests can belong to one numbered step, as in
  // the allowed-account step.
  int step_number_ = 0;
  int unexpected_ = 0;
};

void Demo::Heading(const std::string& title, const std::string& what,
                   const std::string& same_as) {
  ++step_number_;
  Say("\n== " + std::to_string(step_number_) + ". " + title + "\n");
  if (!what.empty()) Say(Wrap(what, "   "));
  if (!same_as.empty()) Say("   (the request of: bek " + same_as + ")\n");
}

Demo::Step Demo::Send(const std::string& command, int32_t cmd,
                      const std::vector<std::string>& params, bool queued,
                      std::optional<int64_t> cancel_after_ms) {
  // Both counts are taken before the request goes out. `mark` is the index of the first request
  // that belongs to this step: with 3 served so far, RequestsSince(3) returns the fourth onwards.
  // Taking `cancels` later could count the awaited asynccancel already and make the wait below run
  // to its limit.
  const std::size_t mark = server_ != nullptr ? server_->RequestCount() : 0;
  const std::size_t cancels =
      server_ != nullptr ? server_->PageCount("asynccancel") : 0;

  RequestSpec request;
  request.command = command;
  request.cmd = cmd;
  request.xml = BuildRequestXml(cmd, params);
  request.queued = queued;
  request.cancel_after_ms = cancel_after_ms;
  Step step;
  // Only the asynchronous command shows progress, and it needs at least four parameters, since
  // params[3], the field name, labels the line. The callback uses locals by reference, which is
  // fine while RunRequest is running. `line` goes out of scope before the outcome is printed.
  if (cmd == bek::kCmdAsyncQuery) {
    ProgressLine line(progress_, progress_live_, command + " " + params[3]);
    step.outcome = RunRequest(engine_, request, [&](int64_t elapsed_ms) {
      line.Show(elapsed_ms,
                server_ != nullptr
                    ? AsyncStateText(server_->RequestsSince(mark))
                    : std::string("waiting (the engine polls every 5 s)"));
    });
  } else {
    step.outcome = RunRequest(engine_, request);
  }
  Say(FormatHuman(step.outcome));
  if (server_ != nullptr) {
    if (step.outcome.end == Outcome::End::kCancelled) {
      // Cancel returns at once; the engine withdraws a pending query on the
      // server in the background. Wait for that request (a bounded while),
      // so that the step shows it.
      server_->WaitForPageCountAbove("asynccancel", cancels,
                                     std::chrono::seconds(5));
    }
    // Read after the wait, so that a withdrawal sent in the background is included. If the wait
    // ran out, the list simply lacks it and the caller's check reports that.
    step.served = server_->RequestsSince(mark);
  }
  return step;
}

// `when_none` is the reason printed in parentheses when the step caused no request. The total is
// read at printing time and covers the server's whole life, not just this step.
void Demo::ShowServer(const Step& step, const std::string& when_none) {
  if (server_ == nullptr) return;
  if (step.served.empty()) {
    Say("  back-end: no request (" + when_none + "); " +
        std::to_string(server_->RequestCount()) + " served in all\n");
    return;
  }
  for (const ServedRequest& served : step.served) {
    Say("  back-end served: " + served.line + "\n");
  }
  Say("  back-end: " + std::to_string(step.served.size()) +
      (step.served.size() == 1 ? " request" : " requests") + " in this step, " +
      std::to_string(server_->RequestCount()) + " served in all\n");
}

// Reports and counts a mismatch without stopping, so one run shows every deviation; Run turns the
// count into its return value.
void Demo::Expect(bool ok, const std::string& what) {
  if (ok) return;
  ++unexpected_;
  Say("  !! unexpected: " + what + "\n");
}

// `result` counts only when the request ended with one; a cancelled request must not pass by way
// of whatever value the field holds.
bool IsResult(const Outcome& outcome, int32_t result) {
  return outcome.end == Outcome::End::kResult && outcome.result == result;
}

// The status inside the server's answer, separate from the engine's own result code. Nothing comes
// back when there is no data or it does not decode, and an empty optional never equals a string
// such as "0000", so the callers' comparisons then fail as they should.
std::optional<std::string> BodyStatus(const Outcome& outcome) {
  const auto body = DecodeStatusBody(outcome.data.data(), outcome.data.size());
  if (!outcome.has_data || !body) return std::nullopt;
  return body->status;
}

// Field names in record order, so comparing with a list also checks order and number. Missing or
// undecodable data gives an empty list, which matches none of the expected ones.
std::vector<std::string> TableFields(const Outcome& outcome) {
  std::vector<std::string> fields;
  const auto table =
      DecodeTableResult(outcome.data.data(), outcome.data.size(), nullptr);
  if (!outcome.has_data || !table) return fields;
  for (const TableRecord& record : table->records) {
    fields.push_back(record.field);
  }
  return fields;
}

// Page and status must match on the same request, not on two different ones.
bool ServedWith(const std::vector<ServedRequest>& served,
                const std::string& page, const std::string& status) {
  for (const ServedRequest& request : served) {
    if (request.page == page && request.status == status) return true;
  }
  return false;
}

int Demo::Run() {
  Say(Wrap("BEKObj demo: the engine (libBEKObj.so) talking to " +
               (server_ != nullptr ? "an embedded bek-server on " + host_
                                   : "the back-end at " + host_) +
               ". The engine is started (BEKInitData) and connected "
               "(BEKConnect(\"" +
               host_ +
               "\", ...)); each step below is one real request, shown with "
               "the result the engine gave.",
           ""));

  // Account checks: the engine's result says whether the call worked; the
  // server's answer inside says what it thought of the password.
  Heading("Check account A1 with its password",
          "Command 1 through GetData: one call to the checkacc page.",
          "check-account S1 B1 A1 secret K1");
  Step step = Send("check-account", bek::kCmdCheckAccount,
                   {"S1", "B1", "A1", "secret", "K1"});
  ShowServer(step, "");
  Expect(IsResult(step.outcome, bek::Ok) && BodyStatus(step.outcome) == "0000",
         "Ok with the server's status 0000");

  Heading("The same account with a wrong password",
          "The call itself works, so the engine says Ok; the refusal is in "
          "the server's answer (status 0001).",
          "check-account S1 B1 A1 wrong K1");
  step = Send("check-account", bek::kCmdCheckAccount,
              {"S1", "B1", "A1", "wrong", "K1"});
  ShowServer(step, "");
  Expect(IsResult(step.outcome, bek::Ok) && BodyStatus(step.outcome) == "0001",
         "Ok with the server's status 0001");

  Heading("A table query: fields NAME, BAL and CUR of account A1",
          "Command 3. The engine keeps the records in its cache until the "
          "expiry the server gives them.",
          "query S1 B1 A1 NAME,BAL,CUR");
  step = Send("query", bek::kCmdQueryTables,
              {"S1", "B1", "A1", "NAME,BAL,CUR", "0"});
  ShowServer(step, "");
  // Copied because `step` is overwritten by the next Send, and the cache step compares its answer
  // with these bytes.
  const Bytes first_answer = step.outcome.data;
  Expect(IsResult(step.outcome, bek::Ok) &&
             TableFields(step.outcome) ==
                 std::vector<std::string>{"NAME", "BAL", "CUR"},
         "Ok with the records NAME, BAL, CUR");
  // Guarded by Counted(): with a separate back-end `served` is empty and this would fail for no
  // reason.
  if (Counted()) Expect(step.served.size() == 1, "one request to the back-end");

  Heading("The same query again",
          "All three fields are in the cache and have not expired: the "
          "engine answers without calling the server.",
          "");
  // Relies on the step before having filled the cache with these three fields. The last parameter,
  // "0", leaves the refresh switch off; "1" would go to the server again.
  step = Send("query", bek::kCmdQueryTables,
              {"S1", "B1", "A1", "NAME,BAL,CUR", "0"});
  ShowServer(step, "served from the engine's cache");
  Expect(IsResult(step.outcome, bek::Ok) && step.outcome.data == first_answer,
         "Ok with the same bytes as before");
  if (Counted()) Expect(step.served.empty(), "no request to the back-end");

  Heading("A query for NAME and ADDR",
          "NAME is cached, so only ADDR is asked for (FID=ADDR); the result "
          "holds both, NAME first.",
          "query S1 B1 A1 NAME,ADDR");
  step =
      Send("query", bek::kCmdQueryTables, {"S1", "B1", "A1", "NAME,ADDR", "0"});
  ShowServer(step, "");
  Expect(
      IsResult(step.outcome, bek::Ok) &&
          TableFields(step.outcome) == std::vector<std::string>{"NAME", "ADDR"},
      "Ok with the records NAME, ADDR");
  if (Counted()) {
    // The size test comes first, so served[0] exists when it is read. The blank after ADDR ends
    // the value: a longer list such as "FID=ADDR,NAME " would not match.
    Expect(step.served.size() == 1 &&
               step.served[0].line.find("FID=ADDR ") != std::string::npos,
           "one request, for ADDR alone");
  }

  Heading("The first query with the refresh switch",
          "P4 = 1 makes the engine fetch every field from the server again.",
          "query S1 B1 A1 NAME,BAL,CUR --refresh");
  step = Send("query", bek::kCmdQueryTables,
              {"S1", "B1", "A1", "NAME,BAL,CUR", "1"});
  ShowServer(step, "");
  Expect(IsResult(step.outcome, bek::Ok) &&
             TableFields(step.outcome) ==
                 std::vector<std::string>{"NAME", "BAL", "CUR"},
         "Ok with the records NAME, BAL, CUR");
  if (Counted()) Expect(step.served.size() == 1, "one request to the back-end");

  Heading("An asynchronous query for BAL, queued",
          "Command 4 with ExecReq: the engine submits it, the server answers "
          "\"pending\" with a query id, and the engine polls every 5000 ms "
          "until the data is ready, then calls back. This takes a few "
          "seconds.",
          "async S1 B1 A1 BAL");
  step = Send("async", bek::kCmdAsyncQuery, {"S1", "B1", "A1", "BAL"},
              /*queued=*/true);
  ShowServer(step, "");
  {
    const auto data =
        DecodeAsyncData(step.outcome.data.data(), step.outcome.data.size());
    // `data` is tested before data->key is read, so an answer that does not decode fails the check
    // instead of being dereferenced.
    Expect(IsResult(step.outcome, bek::Ok) && step.outcome.has_data && data &&
               data->key == "BAL",
           "Ok with the data of field BAL");
  }

  Heading(
      "Another asynchronous query, cancelled",
      "Command 4 for NAME, and Cancel after " + std::to_string(kCancelAfterMs) +
          " ms while it is still pending: the engine withdraws it on the "
          "server (asynccancel) and delivers nothing.",
      "async S1 B1 A1 NAME --cancel-after " + std::to_string(kCancelAfterMs));
  step = Send("async", bek::kCmdAsyncQuery, {"S1", "B1", "A1", "NAME"},
              /*queued=*/true, kCancelAfterMs);
  ShowServer(step, "");
  Expect(step.outcome.end == Outcome::End::kCancelled &&
             step.outcome.cancel_result == 0,
         "cancelled, with Cancel returning 0");
  if (Counted()) {
    Expect(ServedWith(step.served, "asynccancel", "0020"),
           "an asynccancel request answered 0020");
  }

  Heading("The allowed-account set",
          "Command 8 adds A1 to the engine's allowed-account set. From then "
          "on a request for any other account is refused by the engine "
          "itself.",
          "allow A1 on");
  // From here until the matching "0" request the engine refuses accounts outside the set, so any
  // step placed in between must use A1 or expect AccountDenied.
  step = Send("allow", bek::kCmdUpdateAllowedAccounts, {"A1", "1"});
  Expect(IsResult(step.outcome, bek::Ok), "Ok");
  Say("   Now account A2 (bek check-account S1 B1 A2 hunter2 K1):\n");
  step = Send("check-account", bek::kCmdCheckAccount,
              {"S1", "B1", "A2", "hunter2", "K1"});
  ShowServer(step, "refused by the engine");
  Expect(IsResult(step.outcome, bek::AccountDenied), "AccountDenied");
  if (Counted()) Expect(step.served.empty(), "no request to the back-end");
  Say("   And account A1, which is in the set:\n");
  step = Send("check-account", bek::kCmdCheckAccount,
              {"S1", "B1", "A1", "secret", "K1"});
  ShowServer(step, "");
  Expect(IsResult(step.outcome, bek::Ok), "Ok");
  Say(
      Wrap("Removing A1 again (bek allow A1 off) empties the set, so every "
           "account is allowed:",
           "   "));
  // Undoes the step's change to the engine. The request for A2 that follows is the same one that
  // was refused above, so its success shows that the set, not the password, caused the refusal.
  step = Send("allow", bek::kCmdUpdateAllowedAccounts, {"A1", "0"});
  Expect(IsResult(step.outcome, bek::Ok), "Ok");
  step = Send("check-account", bek::kCmdCheckAccount,
              {"S1", "B1", "A2", "hunter2", "K1"});
  ShowServer(step, "");
  Expect(IsResult(step.outcome, bek::Ok) && BodyStatus(step.outcome) == "0000",
         "Ok with the server's status 0000");

  Say("\n");
  if (unexpected_ == 0) {
    Say(
        Wrap("Done: every step gave the expected result. The engine is "
             "stopped now (BEKDisConnect, BEKFiniData).",
             ""));
    return 0;
  }
  Say("Done, but " + std::to_string(unexpected_) +
      (unexpected_ == 1 ? " check" : " checks") +
      " did not give the expected result (marked !! above).\n");
  return kExitDemoUnexpected;
}

}  // namespace

int RunDemo(EngineSession& engine, const std::string& host,
            const EmbeddedServer* server, std::FILE* out, std::FILE* progress,
            bool progress_live) {
  Demo demo(engine, host, server, out, progress, progress_live);
  return demo.Run();
}

}  // namespace bek::cli
