// Running the bek program as a child process in tests, with its output and
// exit status captured.
#ifndef BEK_TESTS_TOOLS_BEK_CLI_PROCESS_H_
#define BEK_TESTS_TOOLS_BEK_CLI_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bek::cli::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not end normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The bek program under test, as built next to these tests.
inline std::string BekProgram() {
#ifdef BEK_CLI_PROGRAM
  return BEK_CLI_PROGRAM;
#else
  const char* path = std::getenv("BEK_CLI_PROGRAM");
  return path != nullptr ? path : "bek";
#endif
}

// Runs `program` with `args`, stdin read from `stdin_path` (empty by
// default), and collects stdout and stderr until it exits. A child still
// running after `limit` is killed (and timed_out set), so a hanging program
// fails the test instead of the run.
inline ProcessResult RunProgram(const std::string& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds limit,
                                const std::string& stdin_path = "/dev/null") {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

inline ProcessResult RunBek(
    const std::vector<std::string>& args,
    std::chrono::milliseconds limit = std::chrono::seconds(120),
    const std::string& stdin_path = "/dev/null") {
  return RunProgram(BekProgram(), args, limit, stdin_path);
}

// "bek a b c", for SCOPED_TRACE.
inline std::string Describe(const std::vector<std::string>& args) {
  std::string out = "bek";
  for (const std::string& arg : args) out += " " + arg;
  return out;
}

}  // namespace bek::cli::testing

#endif  // BEK_TESTS_TOOLS_BEK_CLI_PROCESS_H_
