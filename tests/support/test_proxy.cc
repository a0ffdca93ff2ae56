// Included by its own name: the support folder is on the include path of the
// library's users only.
#include "test_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace bek::testing {
namespace {

// Checked before each read, so a head may end up to one 4096-byte chunk longer than this.
constexpr size_t kMaxHead = 64 * 1024;

// Sends everything or returns false. A short write drops the sent bytes from the view and loops;
// an empty view succeeds at once.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would otherwise
    // end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// A connection to a loopback "host:port" ("localhost" or 127.x.x.x); -1
// for anything else, or when it cannot be made.
int ConnectLoopback(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string host(host_port.substr(0, colon));
  if (host == "localhost") host = "127.0.0.1";
  uint16_t port = 0;
  const std::string_view digits = host_port.substr(colon + 1);
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Requires the port to be digits to the very end: "80x" leaves end short, while "" and "65536"
  // set error.
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Binds port 0, reads back the port the kernel chose, and starts the acceptor last, since that
// thread uses the pipe and listening socket. Each accepted connection then gets its own thread
// running Serve, which hands over to Relay once the target is connected.
TestProxy::TestProxy() {
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "TestProxy: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestProxy::~TestProxy() {
  stopping_.store(true);
  if (stop_pipe_[1] >= 0) {
    // The byte is never read, so the pipe stays readable and wakes every thread polling it, not
    // just one.
    [[maybe_unused]] ssize_t written = ::write(stop_pipe_[1], "x", 1);
  }
  // The acceptor goes first: once it has ended, nothing adds to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock, because Serve takes mutex_ to record its line and would deadlock
    // with a join made under it.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string TestProxy::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TestProxy::RequestLines() const {
  std::lock_guard lock(mutex_);
  return request_lines_;
}

void TestProxy::AcceptLoop() {
  while (!stopping()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so a pending client cannot delay the stop.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void TestProxy::Serve(int client_fd) {
  std::string head;
  size_t head_end = std::string::npos;
  // Searches the whole buffer each time, so a blank line split across two reads is still found.
  while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return;
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    char chunk[4096];
    const ssize_t got = ::recv(client_fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    head.append(chunk, static_cast<size_t>(got));
  }
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  {
    std::lock_guard lock(mutex_);
    // Recorded before parsing and connecting, so malformed lines and those answered with 502 are
    // listed too.
    request_lines_.push_back(line);
  }
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // With fewer than two spaces the connection closes unanswered.
  if (first == std::string::npos || first == last) return;
  const std::string method = line.substr(0, first);
  const std::string target = line.substr(first + 1, last - first - 1);
  const std::string version = line.substr(last + 1);

  if (method == "CONNECT") {
    const int server_fd = ConnectLoopback(target);
    if (server_fd < 0) {
      SendAll(client_fd,
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
      return;
    }
    // Bytes after the head already belong to the tunnel.
    if (SendAll(client_fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        SendAll(server_fd, std::string_view(head).substr(head_end + 4))) {
      Relay(client_fd, server_fd);
    }
    ::close(server_fd);
    return;
  }
  constexpr std::string_view kHttp = "http://";
  if (target.compare(0, kHttp.size(), kHttp) != 0) return;
  const size_t path = target.find('/', kHttp.size());
  const int server_fd = ConnectLoopback(
      std::string_view(target).substr(kHttp.size(), path - kHttp.size()));
  if (server_fd < 0) {
    SendAll(client_fd,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
    return;
  }
  const std::string origin_line =
      method + " " +
      (path == std::string::npos ? std::string("/") : target.substr(path)) +
      " " + version;
  // The rest starts at the request line's own CRLF, so headers and any body bytes already read
  // follow unchanged.
  if (SendAll(server_fd, origin_line + head.substr(line_end))) {
    Relay(client_fd, server_fd);
  }
  ::close(server_fd);
}

// Copies bytes both ways, uninterpreted, until either side closes or fails or the proxy stops. The
// callers close both sockets.
void TestProxy::Relay(int a, int b) {
  char chunk[16384];
  while (!stopping()) {
    pollfd fds[3] = {
        {a, POLLIN, 0}, {b, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // poll also reports hang-ups and errors unasked; recv then returns 0 or less and ends the
      // relay.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      if (!SendAll(fds[1 - i].fd,
                   std::string_view(chunk, static_cast<size_t>(got)))) {
        return;
      }
    }
  }
}

}  // namespace bek::testing
