// bekobj-host: the engine as a D-Bus service (see README.md).
#include <bekobj/bekobj.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bus_host.h"
#include "bus_names.h"
#include "host_log.h"
#include "host_options.h"
#if defined(BEK_HOST_METRICS)
#include "metrics.h"
#endif
#include "host_settings.h"
#include "service_file.h"

namespace {

using bek::host::Log;

int Register(const bek::host::HostOptions& options) {
  const std::string directory = bek::host::UserServicesDirectory();
  if (directory.empty()) {
    Log("neither XDG_DATA_HOME nor HOME is set");
    return 1;
  }
  std::string error;
  if (options.do_unregister) {
    if (!bek::host::RemoveServiceFile(directory, &error)) {
      Log("%s", error.c_str());
      return 1;
    }
    Log("removed %s", bek::host::ServiceFilePath(directory).c_str());
    return 0;
  }
  const std::string program = bek::host::OwnProgramPath();
  const std::string text =
      bek::host::ServiceFileText(program, options.forwarded);
  if (program.empty() || text.empty()) {
    Log("cannot write the Exec line");
    return 1;
  }
  if (!bek::host::WriteServiceFile(directory, text, &error)) {
    Log("%s", error.c_str());
    return 1;
  }
  Log("wrote %s", bek::host::ServiceFilePath(directory).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bek::host::HostOptions options;
  std::string error;
  if (!bek::host::ParseHostOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "bekobj-host: %s\n%s", error.c_str(),
                 bek::host::HostUsage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(bek::host::HostUsage().c_str(), stdout);
    return 0;
  }
  if (options.do_register || options.do_unregister) return Register(options);

  // SIGTERM and SIGINT arrive through a signalfd on the bus loop; blocked
  // before any thread starts, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    Log("signalfd failed");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  // The settings file, found as the engine finds it: the engine reads it at
  // BEKInitData, the host reads its [host] table; the command line wins over
  // the table.
  if (!options.config_file.empty()) {
    ::setenv("BEKOBJ_CONFIG", options.config_file.c_str(), 1);
  }
  bek::host::ClientLimits limits;
  const std::string config_file = bek::host::FindSettingsFile();
  if (!config_file.empty()) {
    std::vector<std::string> problems;
    bek::host::ReadHostTable(config_file, &limits, &problems);
    for (const std::string& problem : problems) {
      Log("settings: %s", problem.c_str());
    }
  }
  if (options.max_listed) limits.max_listed = *options.max_listed;
  if (options.max_pending_bytes) {
    limits.max_pending_bytes = *options.max_pending_bytes;
  }

  // The automation server's start-up order.
  BEKInit(nullptr, "bekobj-host", bek::host::kHostClassId, nullptr);
  int automation = 0;
  const std::string command_line = bek::host::JoinCommandLine(argc, argv);
  BEKProcessCmdLine(command_line.c_str(), nullptr, &automation);
  BEKRegisterClassFactory();
  if (BEKInitData() != 1) {
    Log("the engine did not start");
    return 1;
  }
  if (!options.host.empty() &&
      BEKConnect(options.host.c_str(), options.vdir.c_str()) != 1) {
    // Not fatal: a client can still call Connect.
    Log("cannot open a connection to the server");
  }

  // /metrics for Prometheus, from the exposer's own threads; they only read
  // the engine's statistics, which stay readable across BEKFiniData.
#if defined(BEK_HOST_METRICS)
  std::unique_ptr<bek::host::MetricsServer> metrics;
  if (!options.metrics_address.empty()) {
    metrics = bek::host::MetricsServer::Start(options.metrics_address, &error);
    if (!metrics) {
      Log("%s", error.c_str());
      BEKFiniData();
      return 1;
    }
    Log("serving metrics at http://%s/metrics (port %d)",
        options.metrics_address.c_str(), metrics->Port());
  }
#else
  if (!options.metrics_address.empty()) {
    Log("--metrics: this bekobj-host was built without prometheus-cpp");
    BEKFiniData();
    return 1;
  }
#endif

  bek::host::BusHostConfig config;
  config.system_bus = options.system_bus;
  config.automation = automation != 0;
  config.idle_time = options.idle_time;
  config.allowed_uids = options.allowed_uids;
  config.limits = limits;
  auto host = std::make_unique<bek::host::BusHost>(config);
  int code = 1;
  if (host->Start(&error)) {
    code = host->Run(signal_fd);
  } else {
    Log("%s", error.c_str());
  }
#if defined(BEK_HOST_METRICS)
  metrics.reset();
#endif
  if (!host->Shutdown()) {
    // A call is still inside the engine: tearing the engine down under it
    // would free what it uses. The process ends here instead.
    Log("calls still running at shut-down; exiting without engine clean-up");
    std::fflush(stderr);
    std::_Exit(code);
  }
  BEKFiniData();
  // The sink lives in the host, which outlives every delivery.
  host.reset();
  BEKFini();
  close(signal_fd);
  return code;
}
