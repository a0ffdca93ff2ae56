// bekobj-host end to end: a private dbus-daemon, the host as a child process
// connected to the reference back-end on loopback, and bus clients on the
// test's threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bek-server/bek_server.h"
#include "host/host_test_env.h"
#include "tools/bek_cli_json.h"

namespace bek::host::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int32_t kOk = 0;
constexpr int32_t kNotConnected = 4;

std::string Text(const std::vector<uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

// The number at `path` in a statistics document; -1 when there is none.
double At(const cli::testing::Json& json,
          std::initializer_list<std::string_view> path) {
  const cli::testing::Json* at = &json;
  for (std::string_view key : path) {
    at = at->Get(key);
    if (at == nullptr) return -1;
  }
  return at->number;
}

// "0000" + int32 length + "account ok": the server's answer to a good
// check-account, as the engine hands it on.
std::string AccountOkAnswer() {
  const std::string payload = "account ok";
  std::string out = "0000";
  const auto length = static_cast<uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return out + payload;
}

// Holds the back-end's answers while closed: every request waits in the
// server's request hook (before its answer is sent) until the gate opens.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // The server's threads.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    arrived_.notify_all();
    opened_.wait(lock, [&] { return open_; });
  }
  // True once `count` requests have reached the gate.
  bool WaitForArrivals(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::condition_variable arrived_;
  bool open_ = true;
  int arrivals_ = 0;
};

// A record of 16 KiB for account A1, field "BIG": command 3 results large
// enough to fill a small max_pending_bytes quickly.
constexpr std::size_t kBigFieldBytes = 16 * 1024;

bek::server::ServerOptions TestServerOptions(Gate* gate) {
  bek::server::ServerOptions options;
  options.data.accounts["A1"].fields["BIG"] = std::string(kBigFieldBytes, 'b');
  options.on_request = [gate](const bek::server::RequestRecord&) {
    gate->Pass();
  };
  return options;
}

// Command 3 for field BIG, always fetched from the server (refresh 1).
std::string BigQueryRequest() {
  return "<Request Cmd=\"3\"><Parameters Count=\"5\"><P0>S1</P0><P1>B1</P1>"
         "<P2>A1</P2><P3>BIG</P3><P4>1</P4></Parameters></Request>";
}

// Runs `body` on a thread of its own until it is stopped; stopped and
// joined at the latest when it goes out of scope (a failed assertion
// returns early).
class Caller {
 public:
  template <typename Body>
  explicit Caller(Body body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~Caller() { Join(); }
  void Join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client of its own calling NewCookie all along on a thread of its own,
// each call timed, until Stop (at the latest on destruction).
class TimedCalls {
 public:
  explicit TimedCalls(std::string bus_address)
      : caller_([this, address = std::move(bus_address)](
                    const std::atomic<bool>& stop) { Run(address, stop); }) {}
  // Stops and joins the calling thread; the figures below are whole then.
  void Stop() { caller_.Join(); }
  // After Stop: the calls' times in ms, shortest first.
  const std::vector<double>& SortedMs() {
    std::sort(call_ms_.begin(), call_ms_.end());
    return call_ms_;
  }
  // After Stop: "" when every call answered 0, else "status" or the bus
  // error that ended the calls.
  const std::string& error() const { return error_; }

 private:
  void Run(const std::string& address, const std::atomic<bool>& stop) {
    try {
      BusClient client(address);
      while (!stop.load()) {
        const auto start = Clock::now();
        if (client.NewCookie().first != kOk) error_ = "status";
        call_ms_.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start)
                .count());
      }
    } catch (const sdbus::Error& e) {
      error_ = e.getName();
    }
  }

  // Written by the calling thread only, read after Stop.
  std::vector<double> call_ms_;
  std::string error_;
  Caller caller_;  // last: its thread uses the fields above
};

bool HasSanitizerReport(const std::string& log) {
  return log.find("Sanitizer") != std::string::npos ||
         log.find("runtime error:") != std::string::npos;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>(dir_.path(), BusKind::kSession);
    ASSERT_TRUE(bus_->ok());
    std::string error;
    port_ = server_.Start("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
  }

  void TearDown() override {
    // Nothing may stay held at the server: its Stop waits for its threads.
    gate_.Open();
    if (host_ != nullptr && host_->Running()) StopHost();
    if (host_ != nullptr) {
      EXPECT_FALSE(HasSanitizerReport(host_->Output())) << host_->Output();
    }
    if (bus_ != nullptr) {
      EXPECT_FALSE(HasSanitizerReport(bus_->Log())) << bus_->Log();
    }
  }

  std::string ServerHost() const {
    return "127.0.0.1:" + std::to_string(port_);
  }

  // Starts the host by hand (no automation switch), connected to the
  // back-end, and waits until it owns its name.
  void StartHost(std::vector<std::string> extra = {},
                 const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> args = {"--host", ServerHost(), "--vdir", "bek"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<ChildProcess>(
        HostProgram(), args,
        ChildEnvironment(bus_->address(), "", environment),
        dir_.path() + "/host.log");
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(WaitForHostName(bus_->address(), host_.get(), seconds(30)))
        << host_->Output();
  }

  void StopHost() {
    int code = -2;
    ASSERT_TRUE(host_->Terminate(seconds(30), &code)) << host_->Output();
    EXPECT_EQ(code, 0) << host_->Output();
  }

  TempDirectory dir_;
  Gate gate_;  // before server_, which calls it until it stops
  bek::server::BekServer server_{TestServerOptions(&gate_)};
  int port_ = -1;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> host_;
};

TEST_F(HostTest, EveryMethodAnswersWithTheFacadesResults) {
  StartHost();
  BusClient client(bus_->address());
  client.WatchResults();
  const std::string good = CheckAccountRequest("A1", "secret");

  EXPECT_EQ(client.NewCookie(), std::make_pair(kOk, 1u));
  EXPECT_EQ(client.NewCookie(), std::make_pair(kOk, 2u));
  EXPECT_EQ(client.IsServerOK(), std::make_pair(kOk, 0));

  BusClient::Data data = client.GetData(good);
  EXPECT_EQ(data.status, kOk);
  EXPECT_EQ(data.result, kOk);
  EXPECT_EQ(Text(data.data), AccountOkAnswer());
  // A distinctive password: it must never show up in the host's output.
  data = client.GetData(CheckAccountRequest("A1", "Wr0ng-Pa55word-x7"));
  EXPECT_EQ(data.status, kOk);
  EXPECT_EQ(Text(data.data).substr(0, 4), "0001");

  // Queued: the result comes as a Result signal addressed to this client.
  ASSERT_EQ(client.ExecReq(good, 1), kOk);
  ASSERT_TRUE(client.PumpUntil([&] { return client.results().size() == 1; },
                               seconds(30)));
  const ResultSignal& signal = client.results()[0];
  EXPECT_EQ(signal.cmd, 1);
  EXPECT_EQ(signal.cookie, 1u);
  EXPECT_EQ(signal.result, kOk);
  EXPECT_EQ(Text(signal.data), AccountOkAnswer());
  EXPECT_EQ(signal.destination, client.UniqueName());

  // A finished request stays listed until cancelled or released.
  EXPECT_EQ(client.Cancel(1), kOk);
  EXPECT_EQ(client.Cancel(1), kEFail);
  EXPECT_EQ(client.ReleaseReq(1), kEFail);
  ASSERT_EQ(client.ExecReq(good, 2), kOk);
  ASSERT_TRUE(client.PumpUntil([&] { return client.results().size() == 2; },
                               seconds(30)));
  EXPECT_EQ(client.ReleaseReq(2), kOk);
  EXPECT_EQ(client.ReleaseReq(2), kEFail);
  EXPECT_EQ(client.Cancel(77), kEFail);

  EXPECT_EQ(client.Disconnect(), 1);
  data = client.GetData(good);
  EXPECT_EQ(data.status, kOk);
  EXPECT_EQ(data.result, kNotConnected);
  EXPECT_EQ(client.Connect(ServerHost(), "bek"), 1);
  data = client.GetData(good);
  EXPECT_EQ(data.result, kOk);
  // A text that cannot be a host is refused, and the connection stays.
  for (const char* bad : {"", "http://127.0.0.1:1", "a b", "a:0", "a:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client.Connect(bad, "bek"), 0);
  }
  data = client.GetData(good);
  EXPECT_EQ(data.result, kOk);

  EXPECT_NO_THROW(client.SetServerTime(20230301, 120000));
  struct Case {
    int32_t date;
    int32_t time;
    const char* error;
  } cases[] = {
      {20231301, 0, "BEKObj.Error.Failed"},
      {18991231, 0, "BEKObj.Error.Failed"},
      {20230301, 246000, "BEKObj.Error.Failed"},
      {19600101, 0, "BEKObj.Error.InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.date) + " " + std::to_string(c.time));
    EXPECT_EQ(client.CallForError("SetServerTime", c.date, c.time), c.error);
  }

  StopHost();
  EXPECT_EQ(host_->Output().find("Wr0ng-Pa55word-x7"), std::string::npos)
      << host_->Output();
  EXPECT_EQ(host_->Output().find("secret"), std::string::npos);
}

TEST_F(HostTest, AResultReachesTheQueuingClientOnly) {
  StartHost();
  BusClient a(bus_->address());
  BusClient b(bus_->address());
  a.WatchResults();
  b.WatchResults();
  const std::string request = CheckAccountRequest("A1", "secret");

  const uint32_t cookie = a.NewCookie().second;
  ASSERT_EQ(a.ExecReq(request, cookie), kOk);
  ASSERT_TRUE(
      a.PumpUntil([&] { return a.results().size() == 1; }, seconds(30)));
  EXPECT_EQ(a.results()[0].cookie, cookie);
  // The host's messages reach b in order: a signal sent to b (or to
  // everyone) before this reply would be in by now.
  b.NewCookie();
  b.Pump(milliseconds(0));
  EXPECT_TRUE(b.results().empty());

  // While a holds the cookie, b can neither queue under it (it would get
  // a's results) nor cancel or release a's request.
  EXPECT_EQ(b.ExecReq(request, cookie), 1);
  EXPECT_EQ(b.Cancel(cookie), kEFail);
  EXPECT_EQ(b.ReleaseReq(cookie), kEFail);
  EXPECT_EQ(a.ReleaseReq(cookie), kOk);

  // Released, the cookie is free; b's result now goes to b alone.
  ASSERT_EQ(b.ExecReq(request, cookie), kOk);
  ASSERT_TRUE(
      b.PumpUntil([&] { return b.results().size() == 1; }, seconds(30)));
  EXPECT_EQ(b.results()[0].destination, b.UniqueName());
  a.NewCookie();
  a.Pump(milliseconds(0));
  EXPECT_EQ(a.results().size(), 1u);
}

TEST_F(HostTest, AClientThatLeavesLeavesNoListedRequests) {
  StartHost();
  BusClient b(bus_->address());
  const std::string request = CheckAccountRequest("A1", "secret");
  std::vector<uint32_t> cookies;
  std::string a_name;
  {
    BusClient a(bus_->address());
    a.WatchResults();
    a_name = a.UniqueName();
    b.WatchName(a_name);
    for (int i = 0; i < 3; ++i) {
      cookies.push_back(a.NewCookie().second);
      ASSERT_EQ(a.ExecReq(request, cookies.back()), kOk);
    }
    // Finished, and listed until a cancels or releases them, which a never
    // does.
    ASSERT_TRUE(
        a.PumpUntil([&] { return a.results().size() == 3; }, seconds(30)));
  }
  ASSERT_TRUE(b.PumpUntil([&] { return !b.gone().empty(); }, seconds(30)));
  // The host saw a leave before this call (the bus sent it the departure
  // first) and let a's requests go; another client cannot touch them.
  for (uint32_t cookie : cookies) {
    SCOPED_TRACE(cookie);
    EXPECT_EQ(b.Cancel(cookie), kEFail);
  }
  EXPECT_NE(host_->Output().find("released them"), std::string::npos);
  // The engine releases them after the departure, on a's own queue of calls:
  // waited for, until the engine lists none of its tasks.
  double listed = -1;
  const auto deadline = Clock::now() + seconds(30);
  for (;;) {
    const std::string text = b.Statistics();
    cli::testing::Json json;
    ASSERT_TRUE(cli::testing::JsonReader(text).ReadDocument(&json)) << text;
    listed = At(json, {"listed_tasks"});
    if (listed == 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(listed, 0);
}

TEST_F(HostTest, GetDataCallsRunInParallelAndOffTheBusLoop) {
  server_.SetLatency(milliseconds(4000));
  StartHost();
  const std::string request = CheckAccountRequest("A1", "secret");
  const uint64_t before = server_.HandledCount();
  std::atomic<int> answered{0};
  BusClient::Data answers[2];
  std::string errors[2];
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      try {
        BusClient client(bus_->address());
        answers[i] = client.GetData(request);
      } catch (const sdbus::Error& e) {
        errors[i] = e.getName();
      }
      answered.fetch_add(1);
    });
  }
  // Both requests reach the server before either is answered.
  const bool both_in_flight = server_.WaitForHandled(before + 2, seconds(30));
  const int answered_then = answered.load();
  // A third client is answered while both are still waiting.
  BusClient third(bus_->address());
  const auto cookie = third.NewCookie();
  const int answered_after_cookie = answered.load();
  for (std::thread& caller : callers) caller.join();

  EXPECT_TRUE(both_in_flight);
  EXPECT_EQ(answered_then, 0);
  EXPECT_EQ(cookie.first, kOk);
  EXPECT_EQ(answered_after_cookie, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(answers[i].status, kOk);
    EXPECT_EQ(answers[i].result, kOk);
  }
}

TEST_F(HostTest, SigtermWhileAGetDataRunsStillEndsTheEngineCleanly) {
  server_.SetLatency(milliseconds(2000));
  StartHost();
  const uint64_t before = server_.HandledCount();
  std::thread caller([&] {
    try {
      BusClient client(bus_->address());
      client.GetData(CheckAccountRequest("A1", "secret"));
    } catch (const sdbus::Error&) {
      // The host may go before it answers.
    }
  });
  EXPECT_TRUE(server_.WaitForHandled(before + 1, seconds(30)));
  // The call in the engine ends within the host's stop bound; the host then
  // runs BEKFiniData and exits 0 (a sanitizer report would change that).
  StopHost();
  caller.join();
  EXPECT_NE(host_->Output().find("stopping on signal 15"), std::string::npos)
      << host_->Output();
}

TEST_F(HostTest, TheHostEndsWhenItsBusGoesAway) {
  StartHost();
  {
    BusClient client(bus_->address());
    EXPECT_EQ(client.NewCookie().first, kOk);
  }
  bus_->Stop();
  int code = -2;
  ASSERT_TRUE(host_->WaitExit(seconds(30), &code)) << host_->Output();
  EXPECT_EQ(code, 1) << host_->Output();
}

TEST_F(HostTest, BadInputGetsAnAnswerAndTheHostKeepsServing) {
  StartHost();
  BusClient client(bus_->address());
  const std::string big(10 * 1024 * 1024, 'x');
  const std::string big_request =
      "<Request Cmd=\"1\"><Parameters Count=\"5\"><P0>" + big +
      "</P0></Parameters></Request>";

  struct TextCase {
    const char* name;
    std::string request;
  } not_parsed[] = {
      {"not xml", "not xml"},   {"empty", ""},
      {"no Cmd", "<Request/>"}, {"unclosed", "<Request Cmd=\"1\"><Parameters"},
      {"10 MB of text", big},
  };
  for (const TextCase& c : not_parsed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.ExecReq(c.request, 5), 1);
    const BusClient::Data data = client.GetData(c.request);
    EXPECT_EQ(data.status, 1);
    EXPECT_TRUE(data.data.empty());
  }
  // A well-formed 10 MB request is beyond what the engine takes as a request
  // text: the facade's "not parsed", as the engine says it.
  const BusClient::Data data = client.GetData(big_request);
  EXPECT_EQ(data.status, 1);
  EXPECT_EQ(client.ExecReq(big_request, 6), 1);
  // One within that bound is executed; the server refuses its long URL and
  // the result code says so.
  const BusClient::Data long_url = client.GetData(
      "<Request Cmd=\"1\"><Parameters Count=\"5\"><P0>" +
      std::string(60 * 1024, 'x') + "</P0></Parameters></Request>");
  EXPECT_EQ(long_url.status, kOk);
  EXPECT_NE(long_url.result, kOk);

  struct SignatureCase {
    const char* name;
    std::string error;
    const char* expected;
  } signatures[] = {
      {"ExecReq(i)", client.CallForError("ExecReq", int32_t{5}),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"ExecReq(us)", client.CallForError("ExecReq", 5u, std::string("x")),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetData(u)", client.CallForError("GetData", 1u),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetData()", client.CallForError("GetData"),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Cancel(s)", client.CallForError("Cancel", std::string("1")),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"SetServerTime(i)", client.CallForError("SetServerTime", int32_t{1}),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Connect(s)", client.CallForError("Connect", std::string("h")),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"NoSuchMethod()", client.CallForError("NoSuchMethod"),
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const SignatureCase& c : signatures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.expected);
  }

  // Still serving, this client and a new one.
  EXPECT_EQ(client.NewCookie().first, kOk);
  BusClient other(bus_->address());
  EXPECT_EQ(other.GetData(CheckAccountRequest("A1", "secret")).result, kOk);
  EXPECT_TRUE(host_->Running());
}

TEST_F(HostTest, ExampleClientQueuesReceivesAndFetches) {
  StartHost();
  const std::string log = dir_.path() + "/client.log";
  ChildProcess client(Python(), {ExampleClient()},
                      ChildEnvironment(bus_->address(), ""), log);
  ASSERT_TRUE(client.started());
  int code = -2;
  ASSERT_TRUE(client.WaitExit(seconds(60), &code)) << client.Output();
  EXPECT_EQ(code, 0) << client.Output();
  const std::string out = client.Output();
  EXPECT_NE(out.find("queued status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("result cmd 1 cookie 1 result 0 length 18"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("getdata status 0 result 0 length 18"), std::string::npos)
      << out;
  EXPECT_NE(out.find("released status 0"), std::string::npos) << out;
}

TEST_F(HostTest, AHostStartedByHandStaysWhenIdle) {
  StartHost({"--idle-time", "0.2"});
  BusClient watcher(bus_->address());
  watcher.WatchName(kBusName);
  {
    BusClient client(bus_->address());
    EXPECT_EQ(client.NewCookie().first, kOk);
  }
  // Five idle times: a host with the automation flag would have gone.
  EXPECT_FALSE(
      watcher.PumpUntil([&] { return !watcher.gone().empty(); }, seconds(1)));
  EXPECT_TRUE(host_->Running());
}

TEST_F(HostTest, ActivationStartsTheHostWhichExitsWhenIdle) {
  const std::map<std::string, std::string> data_home = {
      {"XDG_DATA_HOME", bus_->data_home()}};
  const std::string service_file =
      bus_->services_directory() + "/BEKObj.Application.service";
  {
    ChildProcess reg(HostProgram(),
                     {"--register", "--host", ServerHost(), "--vdir", "bek",
                      "--idle-time", "0.5"},
                     ChildEnvironment(bus_->address(), "", data_home),
                     dir_.path() + "/register.log");
    int code = -2;
    ASSERT_TRUE(reg.WaitExit(seconds(30), &code));
    ASSERT_EQ(code, 0) << reg.Output();
  }
  const std::string text = ReadFile(service_file);
  EXPECT_NE(text.find("Name=BEKObj.Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=" + HostProgram() + " --host"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" -Embedding\n"), std::string::npos) << text;

  BusClient watcher(bus_->address());
  watcher.WatchName(kBusName);
  uint32_t pid = 0;
  {
    BusClient client(bus_->address());
    // The call starts the host.
    EXPECT_EQ(client.NewCookie(), std::make_pair(kOk, 1u));
    EXPECT_EQ(client.GetData(CheckAccountRequest("A1", "secret")).result, kOk);
    pid = watcher.ProcessIdOf(kBusName);
    const std::string command_line =
        ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(command_line.find(std::string("-Embedding\0", 11)),
              std::string::npos);
  }
  // The client has left: the host exits by itself after its idle time.
  ASSERT_TRUE(
      watcher.PumpUntil([&] { return !watcher.gone().empty(); }, seconds(30)))
      << bus_->Log();
  EXPECT_TRUE(WaitForProcessEnd(static_cast<pid_t>(pid), seconds(30)));
  EXPECT_NE(bus_->Log().find("exiting"), std::string::npos) << bus_->Log();

  {
    ChildProcess unreg(HostProgram(), {"--unregister"},
                       ChildEnvironment(bus_->address(), "", data_home),
                       dir_.path() + "/unregister.log");
    int code = -2;
    ASSERT_TRUE(unreg.WaitExit(seconds(30), &code));
    EXPECT_EQ(code, 0) << unreg.Output();
  }
  EXPECT_FALSE(std::filesystem::exists(service_file));
}

TEST_F(HostTest, OnTheSystemBusOnlyTheHostsUserIsServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  // User 65534 runs copies: the build and the checkout may lie where it
  // cannot enter.
  TempDirectory copies;
  std::string why_not;
  const std::optional<OtherUserFiles> nobody =
      CopyForOtherUser(copies.path(), 65534, 65534, &why_not);
  if (!nobody) {
    GTEST_SKIP() << "user 65534 cannot run the host from a copy either ("
                 << why_not << "); put TMPDIR where that user can enter";
  }
  TempDirectory system_dir;
  PrivateBus system_bus(system_dir.path(), BusKind::kSystem);
  ASSERT_TRUE(system_bus.ok());
  {
    // The policy lets only root own the name: a look-alike host run by
    // another user never gets it.
    ChildProcess squatter(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups",
         nobody->host_program, "--system"},
        ChildEnvironment("", system_bus.address(), nobody->environment),
        dir_.path() + "/squatter.log");
    int code = -2;
    ASSERT_TRUE(squatter.WaitExit(seconds(30), &code)) << squatter.Output();
    EXPECT_EQ(code, 1) << squatter.Output();
    EXPECT_NE(squatter.Output().find("cannot claim BEKObj.Application"),
              std::string::npos)
        << squatter.Output();
    EXPECT_FALSE(HasSanitizerReport(squatter.Output())) << squatter.Output();
  }
  host_ = std::make_unique<ChildProcess>(
      HostProgram(),
      std::vector<std::string>{"--system", "--host", ServerHost()},
      ChildEnvironment("", system_bus.address()), dir_.path() + "/host.log");
  ASSERT_TRUE(WaitForHostName(system_bus.address(), host_.get(), seconds(30)))
      << host_->Output() << system_bus.Log();

  BusClient root(system_bus.address());
  EXPECT_EQ(root.NewCookie(), std::make_pair(kOk, 1u));
  EXPECT_EQ(root.GetData(CheckAccountRequest("A1", "secret")).result, kOk);

  // The policy lets nobody send the call; the host refuses it.
  ChildProcess other("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups",
                      Python(), nobody->example_client, "--system"},
                     ChildEnvironment("", system_bus.address()),
                     dir_.path() + "/nobody.log");
  int code = -2;
  ASSERT_TRUE(other.WaitExit(seconds(60), &code)) << other.Output();
  EXPECT_EQ(code, 1) << other.Output();
  EXPECT_NE(other.Output().find("org.freedesktop.DBus.Error.AccessDenied"),
            std::string::npos)
      << other.Output();

  // Refused by the host itself, not by the bus's policy.
  EXPECT_NE(host_->Output().find("refused a call from user id 65534"),
            std::string::npos)
      << host_->Output();
  // The host goes on serving its own user.
  EXPECT_EQ(root.NewCookie(), std::make_pair(kOk, 2u));
  StopHost();
  EXPECT_FALSE(HasSanitizerReport(system_bus.Log())) << system_bus.Log();
}

// --config names the engine's settings file: the engine's start-up line
// says it read that file, and its [log] dir took effect.
TEST_F(HostTest, ConfigNamesTheEnginesSettingsFile) {
  if (std::getenv("BEKOBJ_LOG_DIR") != nullptr) {
    GTEST_SKIP() << "BEKOBJ_LOG_DIR overrides the file's [log] dir";
  }
  const std::string logs = dir_.path() + "/engine-log";
  const std::string config = dir_.path() + "/bekobj.toml";
  std::ofstream(config) << "[log]\ndir = \"" << logs
                        << "\"\n[engine]\nworkers = 3\n";
  StartHost({"--config", config});
  StopHost();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("Settings: file=" + config + " (BEKOBJ_CONFIG)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("engine.workers=3"), std::string::npos) << text;
}

TEST_F(HostTest, ADepartedClientsResultsNeverReachTheClientThatTakesItsCookie) {
  gate_.Close();
  StartHost();
  BusClient b(bus_->address());
  b.WatchResults();
  // a's requests are refused by the server (wrong password), b's pass: the
  // payload says whose a result is.
  const std::string a_request = CheckAccountRequest("A1", "not-the-password");
  const std::string b_request = CheckAccountRequest("A1", "secret");
  uint32_t cookie = 0;
  {
    BusClient a(bus_->address());
    a.WatchResults();
    b.WatchName(a.UniqueName());
    cookie = a.NewCookie().second;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(a.ExecReq(a_request, cookie), kOk);
    // One of them is at the server, held there; the others wait in the
    // engine's queue.
    ASSERT_TRUE(gate_.WaitForArrivals(1, seconds(30)));
  }
  ASSERT_TRUE(b.PumpUntil([&] { return !b.gone().empty(); }, seconds(30)));
  // The cookie is a's until the engine has released a's requests; then b
  // may take it.
  const auto deadline = Clock::now() + seconds(30);
  int32_t status = 1;
  while ((status = b.ExecReq(b_request, cookie)) != kOk &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(status, kOk);
  gate_.Open();
  // a's requests run first (two workers, a's ahead in the queue); b's comes
  // after them.
  ASSERT_TRUE(b.PumpUntil([&] { return !b.results().empty(); }, seconds(30)));
  b.NewCookie();
  b.Pump(milliseconds(0));
  ASSERT_EQ(b.results().size(), 1u);
  EXPECT_EQ(b.results()[0].cookie, cookie);
  EXPECT_EQ(Text(b.results()[0].data), AccountOkAnswer());
  EXPECT_EQ(b.ReleaseReq(cookie), kOk);
  EXPECT_EQ(b.ReleaseReq(cookie), kEFail);
}

TEST_F(HostTest, ASlowConsumerOverflowsAndHoldsBackNoOtherClient) {
  constexpr uint64_t kBound = 256 * 1024;
  StartHost({"--max-pending-bytes", std::to_string(kBound)});
  BusClient slow(bus_->address());
  slow.WatchResults();
  slow.WatchOverflows();

  // Another client calls all along, each call timed.
  TimedCalls other_calls(bus_->address());

  // The slow client queues requests with 16 KiB results and never releases
  // one: about 16 fit its bound.
  const uint64_t before = server_.HandledCount();
  uint32_t accepted = 0;
  for (uint32_t cookie = 1; cookie <= 64; ++cookie) {
    if (slow.ExecReq(BigQueryRequest(), cookie) == kOk) ++accepted;
  }
  EXPECT_TRUE(server_.WaitForHandled(before + accepted, seconds(60)));
  ASSERT_TRUE(
      slow.PumpUntil([&] { return !slow.overflows().empty(); }, seconds(30)))
      << host_->Output();
  other_calls.Stop();
  // Everything the host sent the slow client came before its Overflow;
  // nothing comes after it.
  slow.NewCookie();
  slow.Pump(milliseconds(0));

  ASSERT_EQ(slow.overflows().size(), 1u);
  uint64_t received_bytes = 0;
  for (const ResultSignal& result : slow.results()) {
    received_bytes += result.data.size();
  }
  EXPECT_GT(slow.results().size(), 0u);
  EXPECT_LE(received_bytes, kBound);
  // Every request the slow client was told is queued either gave it a
  // result or is counted as dropped.
  EXPECT_EQ(slow.results().size() + slow.overflows()[0], accepted);
  EXPECT_EQ(slow.ExecReq(BigQueryRequest(), 100), 1);
  EXPECT_EQ(slow.ReleaseReq(slow.results()[0].cookie), kOk);
  EXPECT_NE(host_->Output().find("gets no further results"), std::string::npos)
      << host_->Output();

  EXPECT_EQ(other_calls.error(), "");
  const std::vector<double>& call_ms = other_calls.SortedMs();
  ASSERT_FALSE(call_ms.empty());
  const double p99 = call_ms[call_ms.size() * 99 / 100];
  RecordProperty("other_client_calls", static_cast<int>(call_ms.size()));
  RecordProperty("other_client_p99_us", static_cast<int>(p99 * 1000));
  RecordProperty("other_client_max_us",
                 static_cast<int>(call_ms.back() * 1000));
  // A behavioural bound, far above the figure measured in the benchmark
  // run: the other client is never stuck behind the slow one's results.
  EXPECT_LT(call_ms.back(), 5000.0);

  // The other client's own results still come (under a cookie the slow
  // client never used).
  BusClient other(bus_->address());
  other.WatchResults();
  ASSERT_EQ(other.ExecReq(CheckAccountRequest("A1", "secret"), 1000), kOk);
  ASSERT_TRUE(other.PumpUntil([&] { return other.results().size() == 1; },
                              seconds(30)));
  EXPECT_EQ(Text(other.results()[0].data), AccountOkAnswer());
}

// Not a test: the figures of a hostile slow client at full size (20,000
// command-3 requests with 64 KiB results, sent without waiting and never
// read), for the record. Run with --gtest_also_run_disabled_tests; the
// figures are test properties (and printed).
TEST_F(HostTest, DISABLED_FiguresWithAHostileSlowClient) {
  constexpr std::size_t kRecord = 64 * 1024;
  bek::server::ServerOptions options;
  options.data.accounts["A1"].fields["HUGE"] = std::string(kRecord, 'h');
  bek::server::BekServer server(std::move(options));
  std::string error;
  const int port = server.Start("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  host_ = std::make_unique<ChildProcess>(
      HostProgram(),
      std::vector<std::string>{"--host", "127.0.0.1:" + std::to_string(port)},
      ChildEnvironment(bus_->address(), ""), dir_.path() + "/host.log");
  ASSERT_TRUE(WaitForHostName(bus_->address(), host_.get(), seconds(30)));
  const std::string request =
      "<Request Cmd=\"3\"><Parameters Count=\"5\"><P0>S1</P0><P1>B1</P1>"
      "<P2>A1</P2><P3>HUGE</P3><P4>1</P4></Parameters></Request>";

  TimedCalls other_calls(bus_->address());
  BusClient slow(bus_->address());
  const auto start = Clock::now();
  for (uint32_t cookie = 1; cookie <= 20000; ++cookie) {
    slow.SendWithoutReply("ExecReq", request, cookie);
  }
  // The slow client stays connected, unread, while the host works through
  // what it accepted.
  server.WaitForHandled(1024, seconds(120));
  BusClient probe(bus_->address());
  for (int i = 0; i < 50; ++i) probe.NewCookie();
  // The window over which the other client's calls are timed (a figure,
  // not a wait for an event).
  std::this_thread::sleep_for(seconds(2));
  other_calls.Stop();
  const double elapsed_s =
      std::chrono::duration<double>(Clock::now() - start).count();
  const std::string status = ReadFile(
      "/proc/" + std::to_string(host_->pid()) + "/status");
  const std::size_t hwm = status.find("VmHWM:");
  const long peak_kib =
      hwm == std::string::npos ? -1 : std::atol(status.c_str() + hwm + 6);

  EXPECT_EQ(other_calls.error(), "");
  const std::vector<double>& call_ms = other_calls.SortedMs();
  ASSERT_FALSE(call_ms.empty());
  const double p50 = call_ms[call_ms.size() / 2];
  const double p99 = call_ms[call_ms.size() * 99 / 100];
  RecordProperty("calls", static_cast<int>(call_ms.size()));
  RecordProperty("p50_us", static_cast<int>(p50 * 1000));
  RecordProperty("p99_us", static_cast<int>(p99 * 1000));
  RecordProperty("max_us", static_cast<int>(call_ms.back() * 1000));
  RecordProperty("host_peak_rss_kib", static_cast<int>(peak_kib));
  RecordProperty("server_requests", static_cast<int>(server.HandledCount()));
  std::printf(
      "other client: %zu NewCookie calls in %.1f s, p50 %.3f ms, p99 %.3f ms, "
      "max %.3f ms; host peak RSS %ld KiB; server answered %llu requests\n",
      call_ms.size(), elapsed_s, p50, p99, call_ms.back(), peak_kib,
      static_cast<unsigned long long>(server.HandledCount()));
  std::printf("%s", host_->Output().c_str());
  StopHost();
}

TEST_F(HostTest, MaxListedBoundsEachClientOnItsOwn) {
  StartHost({"--max-listed", "3"});
  BusClient a(bus_->address());
  BusClient b(bus_->address());
  a.WatchResults();
  const std::string good = CheckAccountRequest("A1", "secret");

  ASSERT_EQ(a.ExecReq(good, 10), kOk);
  ASSERT_EQ(a.ExecReq(good, 10), kOk);
  // A request the engine does not take is not listed.
  EXPECT_EQ(a.ExecReq("<Request", 11), 1);
  ASSERT_EQ(a.ExecReq(good, 11), kOk);
  EXPECT_EQ(a.ExecReq(good, 12), 1);
  // The bound is a's alone.
  EXPECT_EQ(b.ExecReq(good, 20), kOk);
  ASSERT_TRUE(
      a.PumpUntil([&] { return a.results().size() == 3; }, seconds(30)));
  // Finished requests stay listed until released or cancelled.
  EXPECT_EQ(a.ExecReq(good, 12), 1);
  EXPECT_EQ(a.ReleaseReq(10), kOk);
  EXPECT_EQ(a.ExecReq(good, 12), kOk);
  EXPECT_EQ(a.ExecReq(good, 13), 1);
  EXPECT_EQ(a.Cancel(11), kOk);
  EXPECT_EQ(a.ExecReq(good, 13), kOk);
  EXPECT_EQ(a.ExecReq(good, 14), 1);
}

TEST_F(HostTest, RequestTextsBeyondTheEnginesBoundAreRefusedUnread) {
  StartHost();
  BusClient client(bus_->address());
  client.WatchResults();
  const std::string head = "<Request Cmd=\"1\"><Parameters Count=\"5\"><P0>";
  const std::string tail =
      "</P0><P1>B1</P1><P2>A1</P2><P3>secret</P3><P4>K1</P4></Parameters>"
      "</Request>";
  auto sized = [&](std::size_t bytes) {
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::size_t bytes;
    int32_t status;
  } cases[] = {
      {64 * 1024, kOk},  // the engine's bound: parsed and queued
      {64 * 1024 + 1, 1},
      {1024 * 1024, 1},
  };
  uint32_t cookie = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string request = sized(c.bytes);
    ASSERT_EQ(request.size(), c.bytes);
    EXPECT_EQ(client.ExecReq(request, cookie++), c.status);
    const BusClient::Data data = client.GetData(request);
    EXPECT_EQ(data.status, c.status);
    if (c.status != kOk) {
      EXPECT_EQ(data.result, -1);
      EXPECT_TRUE(data.data.empty());
    }
  }
  // The one queued gets its result (the server refuses its long URL).
  ASSERT_TRUE(client.PumpUntil([&] { return client.results().size() == 1; },
                               seconds(30)));
  EXPECT_EQ(client.results()[0].cookie, 1u);
  EXPECT_NE(client.results()[0].result, kOk);
  EXPECT_EQ(client.NewCookie().first, kOk);
}

TEST_F(HostTest, ConnectRefusesTextsThatCannotBeAHost) {
  StartHost();
  BusClient client(bus_->address());
  const char* bad[] = {
      "",         "http://127.0.0.1:1", "127.0.0.1 :1", "a b",
      "host:0",   "host:65536",         "host:port",    "host/path",
      "user@host", "[::1",
  };
  for (const char* host : bad) {
    SCOPED_TRACE(host);
    EXPECT_EQ(client.Connect(host, ""), 0);
    EXPECT_EQ(client.Connect(host, "bek"), 0);
  }
  // The connection made at start-up is still the engine's.
  EXPECT_EQ(client.GetData(CheckAccountRequest("A1", "secret")).result, kOk);
  EXPECT_EQ(client.Connect(ServerHost(), "bek"), 1);
  EXPECT_EQ(client.GetData(CheckAccountRequest("A1", "secret")).result, kOk);
}

TEST_F(HostTest, TheSettingsFilesHostTableSetsTheBoundsAndOptionsWin) {
  // Found where the engine looks for it too: here under XDG_CONFIG_HOME.
  const std::string config_home = dir_.path() + "/config";
  const std::string config = config_home + "/bekobj/bekobj.toml";
  std::filesystem::create_directories(config_home + "/bekobj");
  std::ofstream(config) << "[engine]\nworkers = 2\n"
                           "[host]\nmax_listed = 2\nmax_pending_bytes = 1.5\n"
                           "bogus = 1\n";
  const std::string good = CheckAccountRequest("A1", "secret");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    int listed;
  } cases[] = {
      {"--config", {"--config", config}, {}, 2},
      {"BEKOBJ_CONFIG", {}, {{"BEKOBJ_CONFIG", config}}, 2},
      {"XDG_CONFIG_HOME", {}, {{"XDG_CONFIG_HOME", config_home}}, 2},
      {"option over file", {"--config", config, "--max-listed", "3"}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHost(c.args, c.environment);
    {
      BusClient client(bus_->address());
      for (int i = 0; i < c.listed; ++i) {
        EXPECT_EQ(client.ExecReq(good, static_cast<uint32_t>(i)), kOk);
      }
      EXPECT_EQ(client.ExecReq(good, 99), 1);
    }
    StopHost();
    const std::string out = host_->Output();
    EXPECT_NE(out.find(config + ": [host] unknown key bogus"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(config + ": [host] max_pending_bytes must be"),
              std::string::npos)
        << out;
    // The bad key keeps its default.
    EXPECT_NE(out.find("and 67108864 bytes of results"), std::string::npos)
        << out;
    std::filesystem::remove(dir_.path() + "/host.log");
  }
}

TEST_F(HostTest, OnTheSystemBusNoOtherUserEavesdropsOnCallsOrResults) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDirectory system_dir;
  // A machine whose other policy files allow eavesdropping on everything:
  // the host's policy still keeps its signals from other users.
  PrivateBus system_bus(system_dir.path(), BusKind::kSystem,
                        "<policy context=\"default\">"
                        "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow receive_sender=\"*\" eavesdrop=\"true\"/>"
                        "<allow send_type=\"signal\" eavesdrop=\"true\"/>"
                        "<allow receive_type=\"signal\" eavesdrop=\"true\"/>"
                        "</policy>");
  ASSERT_TRUE(system_bus.ok());
  host_ = std::make_unique<ChildProcess>(
      HostProgram(),
      std::vector<std::string>{"--system", "--host", ServerHost()},
      ChildEnvironment("", system_bus.address()), dir_.path() + "/host.log");
  ASSERT_TRUE(WaitForHostName(system_bus.address(), host_.get(), seconds(30)))
      << host_->Output() << system_bus.Log();

  const std::string stop_file = system_dir.path() + "/stop";
  const std::string script = R"(
import os, sys
from jeepney import MatchRule, HeaderFields, message_bus
from jeepney.bus_messages import Monitoring
from jeepney.io.blocking import open_dbus_connection
conn = open_dbus_connection(bus='SYSTEM')
# The calls to the service, and everything it sends (answers, signals).
rule = MatchRule(interface='BEKObj.Application', eavesdrop=True)
conn.send_and_get_reply(message_bus.AddMatch(rule))
conn.send_and_get_reply(message_bus.AddMatch(
    MatchRule(sender='BEKObj.Application', eavesdrop=True)))
monitor = conn.send_and_get_reply(Monitoring().BecomeMonitor([rule.serialise()]))
print('monitor', monitor.header.message_type.name, flush=True)
print('ready', flush=True)
seen = 0
while not os.path.exists(sys.argv[1]):
    try:
        message = conn.receive(timeout=0.05)
    except TimeoutError:
        continue
    if (message.header.fields.get(HeaderFields.member) in (
            'Result', 'Overflow', 'ExecReq', 'GetData') or
            message.header.fields.get(HeaderFields.sender, '').startswith(':')
            and message.header.message_type.name == 'method_return'):
        seen += 1
print('eavesdropped', seen, flush=True)
)";
  ChildProcess listener("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups",
                         Python(), "-c", script, stop_file},
                        ChildEnvironment("", system_bus.address()),
                        dir_.path() + "/listener.log");
  ASSERT_TRUE(listener.started());
  const auto deadline = Clock::now() + seconds(30);
  while (listener.Output().find("ready") == std::string::npos &&
         listener.Running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(listener.Output().find("ready"), std::string::npos)
      << listener.Output();
  // Only root may become a monitor.
  EXPECT_NE(listener.Output().find("monitor error"), std::string::npos)
      << listener.Output();

  BusClient root(system_bus.address());
  root.WatchResults();
  EXPECT_EQ(root.GetData(CheckAccountRequest("A1", "secret")).result, kOk);
  ASSERT_EQ(root.ExecReq(CheckAccountRequest("A1", "secret"), 1), kOk);
  ASSERT_TRUE(
      root.PumpUntil([&] { return root.results().size() == 1; }, seconds(30)));
  std::ofstream(stop_file) << "stop";
  int code = -2;
  ASSERT_TRUE(listener.WaitExit(seconds(30), &code)) << listener.Output();
  EXPECT_EQ(code, 0) << listener.Output();
  EXPECT_NE(listener.Output().find("eavesdropped 0"), std::string::npos)
      << listener.Output();
  StopHost();
}

TEST(HostCommandLineTest, BadLinesAreRefusedBeforeAnythingStarts) {
  TempDirectory dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"--host"}, "--host needs a value"},
      {{"--config"}, "--config needs a value"},
      {{"--idle-time", "soon"}, "--idle-time needs a number of seconds"},
      {{"--idle-time", "-1"}, "--idle-time needs a number of seconds"},
      {{"--allow-uid", "root"}, "--allow-uid needs a numeric user id"},
      {{"--register", "--unregister"}, "exclude each other"},
      {{"--system", "--register"}, "session-bus service file"},
      {{"--host", "http://127.0.0.1:8080"}, "without a scheme"},
      {{"--host", "127.0.0.1:0"}, "the port must be a number from 1 to 65535"},
      {{"--max-listed", "0"}, "--max-listed needs a number from 1 to"},
      {{"--max-pending-bytes", "64M"}, "--max-pending-bytes needs a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ChildProcess host(HostProgram(), c.args, ChildEnvironment("", ""),
                      dir.path() + "/out.log");
    int code = -2;
    ASSERT_TRUE(host.WaitExit(seconds(30), &code));
    EXPECT_EQ(code, 2);
    EXPECT_NE(host.Output().find(c.message), std::string::npos)
        << host.Output();
    std::filesystem::remove(dir.path() + "/out.log");
  }
}

}  // namespace
}  // namespace bek::host::testing

namespace bek::host::testing {
namespace {

// The body of GET `path` from 127.0.0.1:`port`, or "" when the server did
// not answer 200. Reads until the server closes the connection.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      0) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        response.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
    return "";
  }
  return response.substr(body + 4);
}

// The port the host's "serving metrics at ... (port N)" line names, or -1.
int MetricsPort(const std::string& output) {
  const std::string key = "/metrics (port ";
  const size_t at = output.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(output.c_str() + at + key.size());
}

class HostStatisticsTest : public HostTest {};

TEST_F(HostStatisticsTest, StatisticsOverTheBusForMetricsAndForBek) {
  StartHost({"--metrics", "127.0.0.1:0"});
  const int port = MetricsPort(host_->Output());
  ASSERT_GT(port, 0) << host_->Output();
  BusClient client(bus_->address());
  client.WatchResults();
  EXPECT_EQ(client.GetData(CheckAccountRequest("A1", "pw1")).status, kOk);
  ASSERT_EQ(client.ExecReq(CheckAccountRequest("A1", "pw1"), 1), kOk);
  ASSERT_TRUE(client.PumpUntil([&] { return client.results().size() == 1; },
                               seconds(30)));

  // The method: the engine's own text.
  const std::string text = client.Statistics();
  cli::testing::Json json;
  ASSERT_TRUE(cli::testing::JsonReader(text).ReadDocument(&json)) << text;
  EXPECT_EQ(At(json, {"requests", "synchronous"}), 1);
  EXPECT_EQ(At(json, {"requests", "queued"}), 1);
  EXPECT_EQ(At(json, {"commands", "1", "count"}), 2);
  EXPECT_EQ(At(json, {"commands", "1", "latency_ms", "count"}), 2);
  EXPECT_EQ(At(json, {"listed_tasks"}), 1);
  ASSERT_NE(json.Get("backend"), nullptr);
  EXPECT_EQ(json.Get("backend")->Get("state")->text, "up");

  // /metrics, in the text format promtool accepts.
  const std::string metrics = HttpGet(port, "/metrics");
  for (const char* line : {"bekobj_requests_total{command=\"1\"} 2\n",
                           "bekobj_results_total{command=\"1\",result=\"0\"} 2\n",
                           "bekobj_request_duration_seconds_count{command=\"1\"} 2\n",
                           "bekobj_listed_tasks 1\n", "bekobj_in_flight 0\n",
                           "bekobj_queue_depth 0\n", "bekobj_backend_up 1\n",
                           "bekobj_cache_hits_total 0\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const std::string file = dir_.path() + "/metrics.txt";
    {
      std::ofstream out(file);
      out << metrics;
    }
    const std::string command = "promtool check metrics < " + file + " > " +
                                dir_.path() + "/promtool.out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0)
        << ReadFile(dir_.path() + "/promtool.out");
  }

  // bek stats reads the same host over the same bus.
  if (!BekProgram().empty()) {
    struct Case {
      std::vector<std::string> args;
      const char* shows;
    } cases[] = {
        {{"stats"}, "requests   queued 1, synchronous 1"},
        {{"stats", "--json"}, "{\"requests\":{\"queued\":1,\"synchronous\":1}"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.back());
      const std::string out = dir_.path() + "/bek-" + c.args.back() + ".out";
      ChildProcess bek(BekProgram(), c.args,
                       ChildEnvironment(bus_->address(), ""), out);
      int code = -2;
      ASSERT_TRUE(bek.WaitExit(seconds(30), &code));
      EXPECT_EQ(code, 0) << bek.Output();
      EXPECT_NE(bek.Output().find(c.shows), std::string::npos) << bek.Output();
    }
  }
}

TEST_F(HostStatisticsTest, AMetricsAddressInUseEndsTheHost) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ChildProcess host(HostProgram(), {"--metrics", "127.0.0.1:" + port},
                    ChildEnvironment(bus_->address(), ""),
                    dir_.path() + "/host.log");
  int code = -2;
  ASSERT_TRUE(host.WaitExit(seconds(30), &code)) << host.Output();
  EXPECT_EQ(code, 1);
  EXPECT_NE(host.Output().find("cannot serve metrics at 127.0.0.1:" + port),
            std::string::npos)
      << host.Output();
  ::close(taken);
}

TEST_F(HostStatisticsTest, WithoutTheSwitchNoMetricsAreServed) {
  StartHost();
  EXPECT_EQ(MetricsPort(host_->Output()), -1);
  BusClient client(bus_->address());
  cli::testing::Json json;
  ASSERT_TRUE(
      cli::testing::JsonReader(client.Statistics()).ReadDocument(&json));
  EXPECT_EQ(At(json, {"requests", "queued"}), 0);
}

}  // namespace
}  // namespace bek::host::testing
