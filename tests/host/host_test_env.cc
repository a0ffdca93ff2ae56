#include "host/host_test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bek::host::testing {

TempDirectory::TempDirectory() {
  std::string name = ::testing::TempDir() + "bekobj_host_XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << name;
    return;
  }
  path_ = name;
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ChildEnvironment(
    const std::string& session_address, const std::string& system_address,
    const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  const std::string nowhere = "unix:path=/nonexistent/bekobj-host-test";
  values["DBUS_SESSION_BUS_ADDRESS"] =
      session_address.empty() ? nowhere : session_address;
  values["DBUS_SYSTEM_BUS_ADDRESS"] =
      system_address.empty() ? nowhere : system_address;
  values.erase("DBUS_STARTER_ADDRESS");
  values.erase("DBUS_STARTER_BUS_TYPE");
  // Loopback requests never go through a proxy.
  values["no_proxy"] = "*";
  for (const auto& [key, value] : extra) values[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : values) out.push_back(key + "=" + value);
  return out;
}

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::string& output_path)
    : output_path_(output_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                  envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits for `fd` to become readable until `deadline`; true when it did.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already gone (and reaped)
  const bool ended = WaitReadable(fd, Clock::now() + limit);
  ::close(fd);
  return ended;
}

bool ChildProcess::WaitExit(std::chrono::milliseconds limit, int* exit_code) {
  if (pid_ <= 0) return false;
  if (!reaped_) {
    // A child that has exited but is not reaped yet still has its pidfd,
    // which is then readable at once.
    if (limit.count() > 0 && !WaitForProcessEnd(pid_, limit)) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    if (exit_code != nullptr) {
      *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  return true;
}

bool ChildProcess::Terminate(std::chrono::milliseconds limit, int* exit_code) {
  if (pid_ <= 0 || reaped_) return false;
  ::kill(pid_, SIGTERM);
  return WaitExit(limit, exit_code);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  return !WaitExit(std::chrono::milliseconds(0), nullptr);
}

namespace {

constexpr char kSessionConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@DIR@/session_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>@DIR@/data/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The system bus's own default policy (deny owning and calling), with the
// host's policy file on top.
constexpr char kSystemConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  @EXTRA@
  <include>@POLICY@</include>
</busconfig>
)";

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// True when a connection to the unix socket at `path` is accepted.
bool AcceptsConnections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool accepted =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& directory, BusKind kind,
                       const std::string& extra_config)
    : directory_(directory) {
  std::filesystem::create_directories(services_directory());
  std::string config =
      kind == BusKind::kSession ? kSessionConfig : kSystemConfig;
  config = Replace(config, "@DIR@", directory);
  config = Replace(config, "@EXTRA@", extra_config);
#ifdef BEKOBJ_HOST_POLICY_FILE
  config = Replace(config, "@POLICY@", BEKOBJ_HOST_POLICY_FILE);
#endif
  const std::string config_path = directory + "/bus.conf";
  std::ofstream(config_path) << config;
  const std::string socket =
      directory + (kind == BusKind::kSession ? "/session_bus_socket"
                                             : "/system_bus_socket");
  // The daemon's environment is what activated services inherit: its own
  // session address, and no way to the machine's buses.
  const std::string own = "unix:path=" + socket;
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + config_path, "--nofork",
                               "--nopidfile"},
      ChildEnvironment(kind == BusKind::kSession ? own : "",
                       kind == BusKind::kSystem ? own : ""),
      directory + "/daemon.log");
  if (!daemon_->started()) {
    ADD_FAILURE() << "cannot start dbus-daemon";
    return;
  }
  // The socket exists once the daemon listens: wait for its creation in
  // the directory, or for the daemon to end.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  const int created = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int daemon_end =
      static_cast<int>(::syscall(SYS_pidfd_open, daemon_->pid(), 0));
  if (created >= 0) {
    ::inotify_add_watch(created, directory.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  bool listening = false;
  while (!(listening = std::filesystem::exists(socket))) {
    if (created < 0 || daemon_end < 0) break;
    pollfd entries[2] = {{created, POLLIN, 0}, {daemon_end, POLLIN, 0}};
    const int ready = ::poll(entries, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (entries[1].revents & POLLIN) != 0) break;
    char events[4096];
    while (::read(created, events, sizeof(events)) > 0) {
    }
  }
  if (created >= 0) ::close(created);
  if (daemon_end >= 0) ::close(daemon_end);
  // The daemon binds the socket before it listens on it: a connection made
  // in between is refused. It listens within moments of the bind.
  while (listening && !AcceptsConnections(socket)) {
    if (Clock::now() >= deadline || !daemon_->Running()) {
      listening = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!listening) {
    ADD_FAILURE() << "dbus-daemon did not start: " << Log();
    return;
  }
  // Reachable by other users too (the refusal test calls as nobody).
  ::chmod(directory.c_str(), 0755);
  address_ = own;
}

PrivateBus::~PrivateBus() { Stop(); }

void PrivateBus::Stop() {
  if (daemon_ != nullptr && daemon_->started()) {
    daemon_->Terminate(std::chrono::seconds(10), nullptr);
  }
}

BusClient::BusClient(const std::string& address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
      proxy_(sdbus::createProxy(*connection_, kBusName, kObjectPath)),
      bus_proxy_(sdbus::createProxy(*connection_, "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus")) {}

BusClient::~BusClient() {
  matches_.clear();
  bus_proxy_.reset();
  proxy_.reset();
  connection_.reset();
}

int32_t BusClient::ExecReq(const std::string& request, uint32_t cookie) {
  return StatusCall("ExecReq", request, cookie);
}

BusClient::Data BusClient::GetData(const std::string& request) {
  Data out;
  proxy_->callMethod("GetData")
      .onInterface(kInterface)
      .withTimeout(kCallTimeoutUs)
      .withArguments(request)
      .storeResultsTo(out.status, out.result, out.data);
  return out;
}

int32_t BusClient::Cancel(uint32_t cookie) {
  return StatusCall("Cancel", cookie);
}

int32_t BusClient::ReleaseReq(uint32_t cookie) {
  return StatusCall("ReleaseReq", cookie);
}

std::pair<int32_t, uint32_t> BusClient::NewCookie() {
  int32_t status = 0;
  uint32_t cookie = 0;
  proxy_->callMethod("NewCookie")
      .onInterface(kInterface)
      .withTimeout(kCallTimeoutUs)
      .storeResultsTo(status, cookie);
  return {status, cookie};
}

std::pair<int32_t, int32_t> BusClient::IsServerOK() {
  int32_t status = 0;
  int32_t flag = 0;
  proxy_->callMethod("IsServerOK")
      .onInterface(kInterface)
      .withTimeout(kCallTimeoutUs)
      .storeResultsTo(status, flag);
  return {status, flag};
}

std::string BusClient::Statistics() {
  std::string json;
  proxy_->callMethod("Statistics")
      .onInterface(kInterface)
      .withTimeout(kCallTimeoutUs)
      .storeResultsTo(json);
  return json;
}

int32_t BusClient::Connect(const std::string& host, const std::string& vdir) {
  return StatusCall("Connect", host, vdir);
}

int32_t BusClient::Disconnect() { return StatusCall("Disconnect"); }

void BusClient::SetServerTime(int32_t date, int32_t time) {
  proxy_->callMethod("SetServerTime")
      .onInterface(kInterface)
      .withTimeout(kCallTimeoutUs)
      .withArguments(date, time);
}

void BusClient::WatchResults() {
  matches_.push_back(connection_->addMatch(
      std::string("type='signal',interface='") + kInterface +
          "',member='Result'",
      [this](sdbus::Message& message) {
        ResultSignal signal;
        message >> signal.cmd >> signal.cookie >> signal.result >> signal.data;
        signal.destination = message.getDestination();
        results_.push_back(std::move(signal));
      }));
}

void BusClient::WatchOverflows() {
  matches_.push_back(connection_->addMatch(
      std::string("type='signal',interface='") + kInterface +
          "',member='Overflow'",
      [this](sdbus::Message& message) {
        uint32_t dropped = 0;
        message >> dropped;
        overflows_.push_back(dropped);
      }));
}

void BusClient::WatchName(const std::string& name) {
  matches_.push_back(connection_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
          name + "'",
      [this](sdbus::Message& message) {
        std::string changed;
        std::string old_owner;
        std::string new_owner;
        message >> changed >> old_owner >> new_owner;
        if (new_owner.empty()) {
          gone_.push_back(changed);
        } else {
          appeared_.push_back(changed);
        }
      }));
}

void BusClient::Pump(std::chrono::milliseconds limit) {
  while (connection_->processPendingRequest()) {
  }
  const sdbus::IConnection::PollData poll_data =
      connection_->getEventLoopPollData();
  int timeout = static_cast<int>(limit.count());
  const int bus_timeout = poll_data.getPollTimeout();
  if (bus_timeout >= 0 && bus_timeout < timeout) timeout = bus_timeout;
  pollfd fd{poll_data.fd, poll_data.events, 0};
  ::poll(&fd, 1, timeout);
  while (connection_->processPendingRequest()) {
  }
}

bool BusClient::NameHasOwner(const std::string& name) {
  bool has = false;
  bus_proxy_->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name)
      .storeResultsTo(has);
  return has;
}

uint32_t BusClient::ProcessIdOf(const std::string& name) {
  uint32_t pid = 0;
  bus_proxy_->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name)
      .storeResultsTo(pid);
  return pid;
}

std::string BekProgram() {
#ifdef BEK_CLI_PROGRAM
  return BEK_CLI_PROGRAM;
#else
  return "";
#endif
}

std::string HostProgram() {
#ifdef BEKOBJ_HOST_PROGRAM
  return BEKOBJ_HOST_PROGRAM;
#else
  return "bekobj-host";
#endif
}

std::string ExampleClient() {
#ifdef BEKOBJ_HOST_EXAMPLE_CLIENT
  return BEKOBJ_HOST_EXAMPLE_CLIENT;
#else
  return "bekobj_client.py";
#endif
}

std::string Python() {
#ifdef BEKOBJ_HOST_PYTHON
  return BEKOBJ_HOST_PYTHON;
#else
  return "/usr/bin/python3";
#endif
}

bool WaitForHostName(const std::string& address, ChildProcess* host,
                     std::chrono::milliseconds limit) {
  BusClient watcher(address);
  // Watched before the first look, so that a name taken in between is seen
  // as a signal.
  watcher.WatchName(kBusName);
  if (watcher.NameHasOwner(kBusName)) return true;
  // Each pump waits for the bus's signal; between pumps a host that ended
  // is noticed.
  bool host_ended = false;
  watcher.PumpUntil(
      [&] {
        host_ended = host != nullptr && !host->Running();
        return host_ended || !watcher.appeared().empty();
      },
      limit);
  return !host_ended && !watcher.appeared().empty();
}

std::string CheckAccountRequest(const std::string& account,
                                const std::string& password) {
  return "<Request Cmd=\"1\"><Parameters Count=\"5\"><P0>S1</P0><P1>B1</P1>"
         "<P2>" +
         account + "</P2><P3>" + password +
         "</P3><P4>K1</P4></Parameters></Request>";
}

std::optional<OtherUserFiles> CopyForOtherUser(const std::string& directory,
                                               uid_t uid, gid_t gid,
                                               std::string* why_not) {
  namespace fs = std::filesystem;
#if defined(BEKOBJ_ENGINE_LIBRARY) && defined(BEKOBJ_ENGINE_SONAME)
  const std::string library = BEKOBJ_ENGINE_LIBRARY;
  const std::string soname = BEKOBJ_ENGINE_SONAME;
#else
  const std::string library;
  const std::string soname;
#endif
  if (library.empty()) {
    *why_not = "the test was built without the engine library's path";
    return std::nullopt;
  }
  OtherUserFiles files;
  files.host_program = directory + "/bekobj-host";
  files.example_client = directory + "/bekobj_client.py";
  std::error_code error;
  ::chmod(directory.c_str(), 0755);
  const auto copy = [&](const std::string& from, const std::string& to,
                        fs::perms perms) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(to, perms, error);
    if (error) *why_not = "copying " + from + ": " + error.message();
    return !error;
  };
  constexpr fs::perms kRun = fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
  constexpr fs::perms kRead = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
  if (!copy(HostProgram(), files.host_program, kRun) ||
      !copy(library, directory + "/" + soname, kRun) ||
      !copy(ExampleClient(), files.example_client, kRead)) {
    return std::nullopt;
  }
  files.environment["LD_LIBRARY_PATH"] = directory;

  // Asked of the user itself: permissions of every directory on the way,
  // ACLs and mount options all count.
  const std::string ids[] = {"--reuid=" + std::to_string(uid),
                             "--regid=" + std::to_string(gid)};
  ChildProcess host(
      "/usr/bin/setpriv",
      {ids[0], ids[1], "--clear-groups", files.host_program, "--help"},
      ChildEnvironment("", "", files.environment),
      directory + "/probe-host.log");
  int code = -2;
  if (!host.WaitExit(std::chrono::seconds(30), &code) || code != 0) {
    *why_not = "user " + std::to_string(uid) + " cannot start " +
               files.host_program + " (exit " + std::to_string(code) +
               "): " + host.Output();
    return std::nullopt;
  }
  ChildProcess client("/usr/bin/setpriv",
                      {ids[0], ids[1], "--clear-groups", "/usr/bin/test", "-r",
                       files.example_client},
                      ChildEnvironment("", ""),
                      directory + "/probe-client.log");
  code = -2;
  if (!client.WaitExit(std::chrono::seconds(30), &code) || code != 0) {
    *why_not =
        "user " + std::to_string(uid) + " cannot read " + files.example_client;
    return std::nullopt;
  }
  return files;
}

}  // namespace bek::host::testing
