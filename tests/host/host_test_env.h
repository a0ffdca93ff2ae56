// What the bekobj-host tests run against: a private dbus-daemon of their own
// (never the machine's buses), the host as a child process, and bus clients
// on sdbus-c++ driven by the test's threads.
#ifndef BEK_TESTS_HOST_HOST_TEST_ENV_H_
#define BEK_TESTS_HOST_HOST_TEST_ENV_H_

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bek::host::testing {

using Clock = std::chrono::steady_clock;

inline constexpr char kBusName[] = "BEKObj.Application";
inline constexpr char kObjectPath[] = "/BEKObj/Application";
inline constexpr char kInterface[] = "BEKObj.Application";
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);

// A directory of its own under the test temporary directory, removed with
// everything in it by the destructor.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot.
std::string ReadFile(const std::string& path);

// The environment for a child: the test's own, with both bus addresses
// replaced (a bus the child must not use points nowhere) and `extra` set on
// top.
std::vector<std::string> ChildEnvironment(
    const std::string& session_address, const std::string& system_address,
    const std::map<std::string, std::string>& extra = {});

// Waits until process `pid` (a child or not) has ended, without polling:
// a pidfd becomes readable when the process exits. True at once for a
// process that is already gone; false after `limit`.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds limit);

// A child process with stdin from /dev/null and stdout and stderr into a
// file. The destructor kills it if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment,
               const std::string& output_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True once exited; *exit_code is -1 for a death by signal.
  bool WaitExit(std::chrono::milliseconds limit, int* exit_code);
  // SIGTERM, then WaitExit.
  bool Terminate(std::chrono::milliseconds limit, int* exit_code);
  bool Running();
  std::string Output() const { return ReadFile(output_path_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_path_;
};

enum class BusKind { kSession, kSystem };

// dbus-daemon with a configuration written into `directory`: a session bus
// whose service directory is directory/data/dbus-1/services (the user
// services directory when XDG_DATA_HOME is directory/data), or a system bus
// with the system bus's default deny policy and the host's installed policy
// file (BEKOBJ_HOST_POLICY_FILE) included. `extra_config` (busconfig
// elements) goes in before the host's policy file, as a machine's other
// policy files would.
class PrivateBus {
 public:
  PrivateBus(const std::string& directory, BusKind kind,
             const std::string& extra_config = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  std::string data_home() const { return directory_ + "/data"; }
  std::string services_directory() const {
    return data_home() + "/dbus-1/services";
  }
  // Ends the daemon (SIGTERM): every connection to it closes.
  void Stop();
  // What the daemon (and the services it started) wrote to stderr.
  std::string Log() const { return ReadFile(directory_ + "/daemon.log"); }

 private:
  std::string directory_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

struct ResultSignal {
  int32_t cmd = 0;
  uint32_t cookie = 0;
  int32_t result = 0;
  std::vector<uint8_t> data;
  std::string destination;
};

// One bus connection, used by one thread at a time. Calls are synchronous;
// signals are taken in by Pump (and by any call, which queues them until the
// next Pump).
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();

  std::string UniqueName() const { return connection_->getUniqueName(); }

  // The host's methods. A D-Bus error is thrown as sdbus::Error.
  int32_t ExecReq(const std::string& request, uint32_t cookie);
  struct Data {
    int32_t status = 0;
    int32_t result = 0;
    std::vector<uint8_t> data;
  };
  Data GetData(const std::string& request);
  int32_t Cancel(uint32_t cookie);
  int32_t ReleaseReq(uint32_t cookie);
  std::pair<int32_t, uint32_t> NewCookie();
  std::pair<int32_t, int32_t> IsServerOK();
  // The engine's statistics text.
  std::string Statistics();
  int32_t Connect(const std::string& host, const std::string& vdir);
  int32_t Disconnect();
  void SetServerTime(int32_t date, int32_t time);

  // Any method with arguments of the caller's choice; "" when it answered,
  // else the error name.
  template <typename... Args>
  std::string CallForError(const std::string& method, const Args&... args) {
    try {
      auto call = proxy_->createMethodCall(kInterface, method);
      if constexpr (sizeof...(Args) > 0) (call << ... << args);
      proxy_->callMethod(call, kCallTimeoutUs);
      return "";
    } catch (const sdbus::Error& e) {
      return e.getName();
    }
  }

  // Calls a method whose reply is the facade's status alone.
  template <typename... Args>
  int32_t StatusCall(const std::string& method, const Args&... args) {
    auto call = proxy_->createMethodCall(kInterface, method);
    if constexpr (sizeof...(Args) > 0) (call << ... << args);
    auto reply = proxy_->callMethod(call, kCallTimeoutUs);
    int32_t status = 0;
    reply >> status;
    return status;
  }

  // Sends a call flagged as wanting no reply and returns at once: a client
  // that never reads its socket.
  template <typename... Args>
  void SendWithoutReply(const std::string& method, const Args&... args) {
    auto call = proxy_->createMethodCall(kInterface, method);
    if constexpr (sizeof...(Args) > 0) (call << ... << args);
    call.dontExpectReply();
    proxy_->callMethod(call);
  }

  // Takes in Result signals from now on (whatever their destination).
  void WatchResults();
  // Takes in Overflow signals from now on.
  void WatchOverflows();
  // Takes in the bus's NameOwnerChanged for `name`.
  void WatchName(const std::string& name);
  // Handles what has arrived, waiting up to `limit` for the first message.
  void Pump(std::chrono::milliseconds limit);
  // Pumps until `done` holds or `limit` has passed; returns `done()`.
  template <typename Done>
  bool PumpUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) return false;
      Pump(std::min(left, std::chrono::milliseconds(200)));
    }
    return true;
  }

  const std::vector<ResultSignal>& results() const { return results_; }
  // The `dropped` of each Overflow signal, in arrival order.
  const std::vector<uint32_t>& overflows() const { return overflows_; }
  // Names whose owner went away (NameOwnerChanged with an empty new owner).
  const std::vector<std::string>& gone() const { return gone_; }
  // Names that got an owner (NameOwnerChanged with a new owner).
  const std::vector<std::string>& appeared() const { return appeared_; }

  // Bus daemon queries.
  bool NameHasOwner(const std::string& name);
  uint32_t ProcessIdOf(const std::string& name);

 private:
  // Above the engine's 120 s request limit.
  static constexpr uint64_t kCallTimeoutUs = 130'000'000;

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::unique_ptr<sdbus::IProxy> bus_proxy_;
  std::vector<sdbus::Slot> matches_;
  std::vector<ResultSignal> results_;
  std::vector<uint32_t> overflows_;
  std::vector<std::string> gone_;
  std::vector<std::string> appeared_;
};

// The bekobj-host program and the example client as built and shipped.
std::string HostProgram();
// The bek command-line program, or "" when the build has none.
std::string BekProgram();
std::string ExampleClient();
std::string Python();

// What a run as another user (setpriv --reuid) needs of the build and the
// source tree, copied where that user can read it: a checkout under a
// directory others cannot enter (root's home, a mktemp -d directory) would
// otherwise keep that user from starting the host at all.
struct OtherUserFiles {
  std::string host_program;    // a copy of HostProgram()
  std::string example_client;  // a copy of ExampleClient()
  // For the child's environment: LD_LIBRARY_PATH to the copied engine
  // library, which the copied host loads instead of the build's.
  std::map<std::string, std::string> environment;
};
// Copies the host, the engine library it loads and the example client into
// `directory` (opened for everyone to search and read), then checks that
// `uid`/`gid` can start the copied host and read the client. nullopt, with
// *why_not saying why, when that user still cannot reach them (the
// directory itself lies where that user cannot enter).
std::optional<OtherUserFiles> CopyForOtherUser(const std::string& directory,
                                               uid_t uid, gid_t gid,
                                               std::string* why_not);

// Waits until BEKObj.Application has an owner on the bus at `address` (and
// `host`, when given, still runs). False after `limit`.
bool WaitForHostName(const std::string& address, ChildProcess* host,
                     std::chrono::milliseconds limit);

// A check-account request (command 1) for the reference back-end's sample
// data.
std::string CheckAccountRequest(const std::string& account,
                                const std::string& password);

}  // namespace bek::host::testing

#endif  // BEK_TESTS_HOST_HOST_TEST_ENV_H_
