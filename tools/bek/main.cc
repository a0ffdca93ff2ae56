// bek: the command-line host of the BEKObj engine. It drives
// libBEKObj.so through its exported surface only, against the back-end
// named by --host or, without it, an embedded bek-server on loopback.
#include <bekobj/bekobj.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bus_stats.h"
#include "cli_args.h"
#include "demo.h"
#include "embedded_server.h"
#include "engine_session.h"
#include "failure_log.h"
#include "output.h"
#include "progress.h"
#include "request_xml.h"
#include "result_view.h"
#include "run_request.h"
#include "served_request.h"

namespace bek::cli {
namespace {

// Everything one run needs, stopped in reverse order of starting: the
// engine first, so that no request is in flight when the back-end goes.
struct Backend {
  std::unique_ptr<EmbeddedServer> server;
  std::string host;
  // Declared after server, so when StartBackend fails and Main returns early, implicit destruction
  // also stops the engine before the server.
  std::unique_ptr<EngineSession> engine;
};

bool StartBackend(const GlobalOptions& global, Backend* backend) {
  std::string error;
  if (global.host) {
    backend->host = *global.host;
  } else {
    // Made whole, not assigned member by member: GCC 12 takes the copy
    // assignment into a default-made optional<string> for a read of
    // uninitialised memory (-Wmaybe-uninitialized at -O1).
    const EmbeddedServer::Options options{
        std::chrono::milliseconds(global.async_delay_ms), global.data_file,
        global.server_log};
    backend->server = EmbeddedServer::Start(options, &error);
    if (!backend->server) {
      std::fprintf(stderr, "bek: %s\n", error.c_str());
      return false;
    }
    backend->host = backend->server->HostPort();
  }
  backend->engine = EngineSession::Start(backend->host, global.vdir, &error);
  if (!backend->engine) {
    std::fprintf(stderr, "bek: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The document of the xml subcommand: the argument itself, standard input
// ("-") or a file ("@FILE"), at most kMaxXmlInputBytes. False with *error.
bool ReadXmlArgument(const std::string& argument, std::string* xml,
                     std::string* error) {
  const XmlSource source = XmlSourceOf(argument);
  if (source == XmlSource::kArgument) {
    *xml = argument;
    return true;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  const std::string name =
      source == XmlSource::kStdin ? "standard input" : argument.substr(1);
  if (source == XmlSource::kFile) {
    file.open(name, std::ios::binary);
    if (!file) {
      *error = "xml: cannot open '" + name + "'";
      return false;
    }
    in = &file;
  }
  // One byte more than the limit is asked for, so that a document of exactly kMaxXmlInputBytes
  // passes while a longer one is noticed without reading it to its end.
  std::string text(kMaxXmlInputBytes + 1, '\0');
  in->read(text.data(), static_cast<std::streamsize>(text.size()));
  // A document shorter than the buffer ends the read with eof and fail set, which is the normal
  // case; only bad means a real read error.
  if (in->bad()) {
    *error = "xml: cannot read " + name;
    return false;
  }
  text.resize(static_cast<std::size_t>(in->gcount()));
  if (text.size() > kMaxXmlInputBytes) {
    *error = "xml: " + name + " holds more than " +
             std::to_string(kMaxXmlInputBytes) + " bytes";
    return false;
  }
  *xml = std::move(text);
  return true;
}

// The reason of a failed exchange, when the engine logged one.
bool WantsFailureReason(const Outcome& outcome) {
  // Without a delivered result there is no finished exchange to explain, and looking for a reason
  // could cost the full wait in FailureSince.
  if (outcome.end != Outcome::End::kResult) return false;
  return outcome.result == bek::NoResponse ||
         outcome.result == bek::HttpError ||
         ServerAnswerOf(outcome).verdict == ServerVerdict::kNoAnswer;
}

// Carries out one subcommand other than demo: builds the request, runs it, adds what the engine's
// result does not say, prints the outcome and returns the exit code. The backend must have been
// started, and inv.sub must be set.
int RunCommand(const Invocation& inv, const std::string& xml_document,
               Backend& backend) {
  const Subcommand& sub = *inv.sub;
  RequestSpec request;
  request.command = std::string(sub.name);
  if (sub.id == SubcommandId::kXml) {
    request.xml = xml_document;
    // The document goes out as given; its command number is read only so that the output code
    // knows how to decode the answer. When none can be read, 0 is used.
    request.cmd = PeekCmd(request.xml).value_or(0);
  } else {
    request.cmd = sub.cmd;
    request.xml = BuildRequestXml(sub.cmd, RequestParams(inv));
  }
  request.queued = inv.queued;
  request.any_delivery = sub.id == SubcommandId::kNotice;
  // A time-out given by the user wins; the default depends on whether any delivery or only the
  // request's own one is awaited.
  request.timeout_ms = inv.timeout_ms.value_or(
      request.any_delivery ? kDefaultNoticeWaitMs : kDefaultTimeoutMs);
  request.cancel_after_ms = inv.cancel_after_ms;

  // The mark must be taken before the request is sent. Taken later, it could lie behind the
  // failure line and hide it; without a mark, an older failure for the same host could be
  // reported.
  const LogMark log_mark = LogMark::At(EngineLogDirectory());
  Outcome outcome;
  if (sub.id == SubcommandId::kAsync) {
    const EmbeddedServer* server = backend.server.get();
    // Requests counted before this one are left out, so the progress text and the final status
    // come from this query's own traffic.
    const std::size_t mark = server != nullptr ? server->RequestCount() : 0;
    ProgressLine line(stderr, isatty(STDERR_FILENO) == 1,
                      "async " + inv.args[3]);
    outcome = RunRequest(*backend.engine, request, [&](int64_t elapsed_ms) {
      line.Show(elapsed_ms,
                server != nullptr
                    ? AsyncStateText(server->RequestsSince(mark))
                    : std::string("waiting (the engine polls every 5 s)"));
    });
    if (server != nullptr && outcome.end == Outcome::End::kResult) {
      // The status is seen by the embedded server, not read from the delivered data. With --host
      // it is not filled in here.
      outcome.reported_status = LastAsyncStatus(server->RequestsSince(mark));
    }
  } else {
    outcome = RunRequest(*backend.engine, request);
  }
  if (WantsFailureReason(outcome)) {
    outcome.failure_reason = log_mark.FailureSince(backend.host);
  }
  const std::string text =
      inv.global.json ? FormatJson(outcome) : FormatHuman(outcome);
  std::fputs(text.c_str(), stdout);
  // Flushed here, before Main stops the engine, so the user has the result even while stopping
  // takes time.
  std::fflush(stdout);
  return ExitCodeFor(outcome);
}

// bek config: the engine's report of its settings (BEKGetSettings), with
// the file named by --check or the one the engine would read.
int RunConfig(const Invocation& inv) {
  const char* file = inv.check_file ? inv.check_file->c_str() : nullptr;
  int problems = -1;
  std::string report(4096, '\0');
  int length = BEKGetSettings(file, report.data(),
                              static_cast<int>(report.size()), &problems);
  if (length >= static_cast<int>(report.size())) {
    report.assign(static_cast<std::size_t>(length) + 1, '\0');
    length = BEKGetSettings(file, report.data(),
                            static_cast<int>(report.size()), &problems);
  }
  if (problems < 0 || length <= 0 ||
      length >= static_cast<int>(report.size())) {
    std::fprintf(stderr, "bek: config: the engine gave no settings report\n");
    return kExitEngineFailed;
  }
  report.resize(static_cast<std::size_t>(length));
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return problems == 0 ? kExitOk : kExitBadSettings;
}

// True when the command line asks for JSON (--json before any "--"), also
// one that does not parse: its usage error is then JSON too.
bool AsksForJson(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

// Reports a command line that cannot be run as given: one JSON object on
// stdout for --json, else one line on stderr. Returns `status`.
int CommandLineError(bool json, const std::string& message, int status) {
  if (json) {
    std::fputs(FormatUsageErrorJson(message, status).c_str(), stdout);
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "bek: %s\n", message.c_str());
  }
  return status;
}

int Main(int argc, char** argv) {
  // A closed pipe on stdout must not kill the process in the middle of
  // stopping the engine.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseCommandLine(args);
  if (!parsed.invocation) {
    return CommandLineError(AsksForJson(args), parsed.error, kExitUsage);
  }
  const Invocation& inv = *parsed.invocation;
  // Before anything asks the engine: it reads the variable at BEKInitData
  // (and for bek config).
  if (inv.global.config_file) {
    ::setenv("BEKOBJ_CONFIG", inv.global.config_file->c_str(), 1);
  }
  if (inv.version) {
    const std::string dir = EngineLogDirectory();
    std::printf("bek %s\nengine log directory: %s\n", BEK_VERSION,
                dir.empty() ? "none (no directory can be named)" : dir.c_str());
    return kExitOk;
  }
  if (inv.help) {
    std::string text =
        inv.sub != nullptr ? SubcommandHelp(*inv.sub) : ProgramHelp();
    if (inv.sub == nullptr) {
      const std::string dir = EngineLogDirectory();
      text +=
          "\nThe engine's log directory: " +
          (dir.empty() ? std::string("none") : dir) +
          "\n(BEKOBJ_LOG_DIR overrides it; without it: Log beside\n"
          "libBEKObj.so when that is not a system library and the\n"
          "directory can be written, else /var/log/bekobj for root,\n"
          "else $XDG_STATE_HOME/bekobj/Log or ~/.local/state/bekobj/Log).\n";
    }
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }
  if (inv.sub->id == SubcommandId::kConfig) return RunConfig(inv);
  if (inv.global.host) {
    if (const std::optional<std::string> problem =
            HostProblem(*inv.global.host)) {
      return CommandLineError(
          inv.global.json,
          "--host '" + *inv.global.host + "' is not HOST[:PORT]: " + *problem,
          kExitEngineFailed);
    }
  }
  std::string xml_document;
  if (inv.sub->id == SubcommandId::kXml) {
    std::string error;
    if (!ReadXmlArgument(inv.args.front(), &xml_document, &error)) {
      return CommandLineError(inv.global.json, error, kExitUsage);
    }
  }

  if (inv.sub->id == SubcommandId::kStats) {
    return RunStats(inv.global.json, stdout, stderr);
  }

  Backend backend;
  if (!StartBackend(inv.global, &backend)) return kExitEngineFailed;
  int status;
  if (inv.sub->id == SubcommandId::kDemo) {
    status = RunDemo(*backend.engine, backend.host, backend.server.get(),
                     stdout, stderr, isatty(STDERR_FILENO) == 1);
  } else {
    status = RunCommand(inv, xml_document, backend);
  }
  backend.engine.reset();
  backend.server.reset();
  return status;
}

}  // namespace
}  // namespace bek::cli

int main(int argc, char** argv) { return bek::cli::Main(argc, argv); }
