// Runs the bek-server program itself: start-up line, serving, stopping on a
// signal, and the exit codes for bad arguments.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bek-server/bek_server.h"
#include "tools/bek_server_test_util.h"

// POSIX expects the program to declare this itself; it hands the test's environment to the child.
extern char** environ;

namespace bek::server {
namespace {

using testing::RawExchange;
using testing::StatusBytes;

// A running bek-server with its standard output and error on one pipe.
class Program {
 public:
  // Does not throw when the pipe or the spawn fails: pid_ is then -1, and callers must check
  // started() before anything else.
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), BEK_SERVER_PROGRAM);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until posix_spawn returns. The
    // list has to end with a null pointer.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed just above, reading reports the end of output once the
    // child is gone. Left open, it would keep ReadToEnd waiting until the deadline.
    out_ = fds[0];
  }

  // Ends and reaps a child that is still running, for example after a failed ASSERT. After Wait
  // there is nothing left to kill.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Reads output until it contains `text` or the output ends; at most 30 s.
  bool ReadUntil(const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Output is kept across calls, so text that arrived earlier also counts. Polling for 100 ms at
    // a time lets the deadline be checked while the program is silent.
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void ReadToEnd() {
    // The marker is text the program does not print, so ReadUntil returns false at the end of
    // output or at its deadline, with everything read kept in output_.
    while (ReadUntil("\x01never\x01")) {
    }
  }

  // Call only before Wait: afterwards pid_ is -1, which kill takes to mean every process it may
  // signal.
  void Signal(int signal_number) { ::kill(pid_, signal_number); }

  // The exit code, or -1 when the program did not exit normally.
  int Wait() {
    int status = 0;
    // pid_ is cleared first, so the destructor cannot signal an id that was already reaped and may
    // belong to another process.
    const pid_t pid = pid_;
    pid_ = -1;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// Returns -1 unless a newline follows the digits, so a line cut off after "80" of "8080" is not
// taken for port 80. The range check inside the loop also keeps port from overflowing.
int PortFromOutput(const std::string& output) {
  constexpr std::string_view kListening = "listening on 127.0.0.1:";
  const std::size_t at = output.find(kListening);
  if (at == std::string::npos) return -1;
  std::size_t end = at + kListening.size();
  int port = 0;
  while (end < output.size() && output[end] >= '0' && output[end] <= '9') {
    port = port * 10 + (output[end++] - '0');
    if (port > 65535) return -1;
  }
  return end < output.size() && output[end] == '\n' ? port : -1;
}

std::string BodyOf(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(BekServerProgramTest, ServesAndStopsOnSignals) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Program program({"--port", "0", "--async-delay", "0"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.ReadUntil("\n")) << program.output();
    const int port = PortFromOutput(program.output());
    ASSERT_GT(port, 0) << program.output();

    const std::string reply = RawExchange(
        port,
        "GET /bek/checkacc.aspx?sid=S&bid=B&aid=A1&pwd=secret&kpid=K "
        "HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(BodyOf(reply), StatusBytes("0000", "account ok"));
    // The log line comes through the pipe and may arrive after the reply, so the test waits for
    // it.
    ASSERT_TRUE(program.ReadUntil("pwd=*** kpid=K -> 200 0000\n"))
        << program.output();

    program.Signal(signal_number);
    // Reading first keeps the program from blocking on a full pipe while it shuts down; Wait then
    // collects the exit code.
    program.ReadToEnd();
    EXPECT_EQ(program.Wait(), 0) << program.output();
    EXPECT_NE(
        program.output().find(signal_number == SIGINT ? "stopping on SIGINT"
                                                      : "stopping on SIGTERM"),
        std::string::npos)
        << program.output();
    EXPECT_EQ(program.output().find("secret"), std::string::npos);
  }
}

TEST(BekServerProgramTest, QuietDataFileAndErrors) {
  {
    const testing::TempFile data("account Z9 password zz\nfield Z9 X hello\n");
    // --quiet silences the request log but not the start-up line, which the test needs to learn
    // the port.
    Program program({"--quiet", "--data", data.path()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.ReadUntil("\n")) << program.output();
    const int port = PortFromOutput(program.output());
    ASSERT_GT(port, 0) << program.output();
    const std::string reply =
        RawExchange(port,
                    "GET /v/checkacc.aspx?sid=&bid=&aid=Z9&pwd=zz&kpid= "
                    "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(BodyOf(reply), StatusBytes("0000", "account ok"));
    program.Signal(SIGTERM);
    program.ReadToEnd();
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(program.output().find("checkacc"), std::string::npos)
        << program.output();
  }

  // Exit code 2 is for bad arguments, 1 for a failure to start with valid ones, and 0 for help.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"--bogus"}, 2, "bek-server: unknown option '--bogus'"},
      {{"--data", "/nonexistent/bek.txt"},
       1,
       "bek-server: /nonexistent/bek.txt: cannot open"},
      {{"--help"}, 0, "usage: bek-server [options]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Program program(c.args);
    ASSERT_TRUE(program.started());
    program.ReadToEnd();
    EXPECT_EQ(program.Wait(), c.exit_code);
    EXPECT_NE(program.output().find(c.output), std::string::npos)
        << program.output();
  }
}

TEST(BekServerProgramTest, BindFailureNamesTheAddressAndTheReason) {
  // Holds the port inside the test process while the child tries to bind it.
  BekServer holder;
  std::string error;
  const int port = holder.Start("127.0.0.1", 0, &error);
  ASSERT_GT(port, 0) << error;
  Program program({"--port", std::to_string(port)});
  ASSERT_TRUE(program.started());
  program.ReadToEnd();
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_NE(program.output().find(
                "bek-server: cannot bind 127.0.0.1:" + std::to_string(port) +
                ": Address already in use\n"),
            std::string::npos)
      << program.output();
}

}  // namespace
}  // namespace bek::server
