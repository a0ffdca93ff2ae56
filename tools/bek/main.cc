// bek: the command-line host of the BEKObj engine. It drives
// libBEKObj.so through its exported surface only, against the back-end
// named by --host or, without it, an embedded bek-server on loopback.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli_args.h"
#include "demo.h"
#include "embedded_server.h"
#include "engine_session.h"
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
  std::unique_ptr<EngineSession> engine;
};

bool StartBackend(const GlobalOptions& global, Backend* backend) {
  std::string error;
  if (global.host) {
    backend->host = *global.host;
  } else {
    EmbeddedServer::Options options;
    options.async_delay = std::chrono::milliseconds(global.async_delay_ms);
    options.data_file = global.data_file;
    options.log_to_stderr = global.server_log;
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

int RunCommand(const Invocation& inv, Backend& backend) {
  const Subcommand& sub = *inv.sub;
  RequestSpec request;
  request.command = std::string(sub.name);
  if (sub.id == SubcommandId::kXml) {
    request.xml = inv.args.front();
    request.cmd = PeekCmd(request.xml).value_or(0);
  } else {
    request.cmd = sub.cmd;
    request.xml = BuildRequestXml(sub.cmd, RequestParams(inv));
  }
  request.queued = inv.queued;
  request.any_delivery = sub.id == SubcommandId::kNotice;
  request.timeout_ms = inv.timeout_ms.value_or(
      request.any_delivery ? kDefaultNoticeWaitMs : kDefaultTimeoutMs);
  request.cancel_after_ms = inv.cancel_after_ms;

  Outcome outcome;
  if (sub.id == SubcommandId::kAsync) {
    const EmbeddedServer* server = backend.server.get();
    const std::size_t mark = server != nullptr ? server->RequestCount() : 0;
    ProgressLine line(stderr, isatty(STDERR_FILENO) == 1,
                      "async " + inv.args[3]);
    outcome = RunRequest(*backend.engine, request, [&](int64_t elapsed_ms) {
      line.Show(elapsed_ms,
                server != nullptr
                    ? AsyncStateText(server->RequestsSince(mark))
                    : std::string("waiting (the engine polls every 5 s)"));
    });
  } else {
    outcome = RunRequest(*backend.engine, request);
  }
  const std::string text =
      inv.global.json ? FormatJson(outcome) : FormatHuman(outcome);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return ExitCodeFor(outcome);
}

int Main(int argc, char** argv) {
  // A closed pipe on stdout must not kill the process in the middle of
  // stopping the engine.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseCommandLine(args);
  if (!parsed.invocation) {
    std::fprintf(stderr, "bek: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Invocation& inv = *parsed.invocation;
  if (inv.help) {
    const std::string text =
        inv.sub != nullptr ? SubcommandHelp(*inv.sub) : ProgramHelp();
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }

  Backend backend;
  if (!StartBackend(inv.global, &backend)) return kExitEngineFailed;
  int status;
  if (inv.sub->id == SubcommandId::kDemo) {
    status = RunDemo(*backend.engine, backend.host, backend.server.get(),
                     stdout, stderr, isatty(STDERR_FILENO) == 1);
  } else {
    status = RunCommand(inv, backend);
  }
  backend.engine.reset();
  backend.server.reset();
  return status;
}

}  // namespace
}  // namespace bek::cli

int main(int argc, char** argv) { return bek::cli::Main(argc, argv); }
