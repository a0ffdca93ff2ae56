// bek-server: the reference back-end as a program. Runs until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bek-server/bek_server.h"
#include "bek-server/command_line.h"
#include "bek-server/data_set.h"

namespace {

// Called by the server's threads (request lines) and by main (start and
// stop lines): the stream lock keeps each line and its newline together.
void PrintLine(std::string_view line) {
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using bek::server::CommandLine;
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine command_line;
  std::string error;
  if (!bek::server::ParseCommandLine(args, &command_line, &error)) {
    std::fprintf(stderr, "bek-server: %s\n(see bek-server --help)\n",
                 error.c_str());
    return 2;
  }
  if (command_line.help) {
    std::fputs(bek::server::UsageText().c_str(), stdout);
    return 0;
  }

  bek::server::ServerOptions options;
  if (!command_line.data_file.empty() &&
      !bek::server::LoadDataFile(command_line.data_file, &options.data,
                                 &error)) {
    std::fprintf(stderr, "bek-server: %s\n", error.c_str());
    return 1;
  }
  options.latency = std::chrono::milliseconds(command_line.latency_ms);
  options.async_delay = std::chrono::milliseconds(command_line.async_delay_ms);
  options.expiry = std::chrono::minutes(command_line.expiry_minutes);
  if (!command_line.quiet) options.log_sink = PrintLine;

  // Every connection is a descriptor: take as many as the hard limit allows
  // (the server refuses connections beyond its own maximum before that).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Blocked before any server thread exists, so every thread inherits the
  // mask and the signals are taken only by sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  bek::server::BekServer server(std::move(options));
  const int port = server.Start(command_line.host, command_line.port, &error);
  if (port < 0) {
    std::fprintf(stderr, "bek-server: %s\n", error.c_str());
    return 1;
  }
  PrintLine("listening on " + command_line.host + ":" + std::to_string(port));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  PrintLine(std::string("stopping on ") +
            (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  server.Stop();
  return 0;
}
