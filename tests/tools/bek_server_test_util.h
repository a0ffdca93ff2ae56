// Helpers shared by the reference back-end's tests.
#ifndef BEK_TESTS_TOOLS_BEK_SERVER_TEST_UTIL_H_
#define BEK_TESTS_TOOLS_BEK_SERVER_TEST_UTIL_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace bek::server::testing {

// Four little-endian bytes, written out independently of the server's own
// encoder.
inline std::string Le32(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return out;
}

inline std::string Le16(uint16_t value) {
  return std::string{static_cast<char>(value & 0xFF),
                     static_cast<char>(value >> 8)};
}

inline int32_t ReadLe32(std::string_view bytes, std::size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  }
  return static_cast<int32_t>(value);
}

inline uint16_t ReadLe16(std::string_view bytes, std::size_t offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                               static_cast<unsigned char>(bytes.at(offset + 1))
                                   << 8);
}

// "status" + L + payload.
inline std::string StatusBytes(std::string_view status,
                               std::string_view payload) {
  return std::string(status) + Le32(static_cast<int32_t>(payload.size())) +
         std::string(payload);
}

// Sends `request` as it stands to 127.0.0.1:port and returns everything the
// server sent until it closed (empty on a socket error). Waits at most 10 s
// for each read. With half_close the sending side is shut down after the
// request; the server then sees the end of the stream (and answers nothing,
// since it takes a half-closed peer for gone).
inline std::string RawExchange(int port, std::string_view request,
                               bool half_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent,
                               MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// One connection to 127.0.0.1:port for tests of the HTTP layer: sends bytes
// as they stand and reads answers one at a time. Every read waits at most
// 10 s.
class RawClient {
 public:
  struct Reply {
    int status = 0;
    std::string head;  // status line and header lines, with the empty line
    std::string body;

    // The value of the first header field `name` (matched without regard
    // to letter case), or nothing.
    std::optional<std::string> Header(std::string_view name) const {
      std::size_t at = head.find("\r\n");
      while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line(
            head.data() + start,
            (end == std::string::npos ? head.size() : end) - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size() &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          return std::string(value);
        }
        at = end;
      }
      return std::nullopt;
    }
  };

  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // False once the connection refuses more (reset, closed, 10 s stuck).
  bool Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }

  // The next answer; a body is read by its Content-Length (none when
  // head_only, for an answer to HEAD). Nothing when the connection ends or
  // stalls before the answer is complete.
  std::optional<Reply> Read(bool head_only = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply reply;
    reply.head = buffer_.substr(0, end + 4);
    if (reply.head.rfind("HTTP/1.1 ", 0) != 0 || reply.head.size() < 12) {
      return std::nullopt;
    }
    reply.status = std::atoi(reply.head.c_str() + 9);
    std::size_t length = 0;
    if (!head_only) {
      if (const auto value = reply.Header("Content-Length")) {
        length = static_cast<std::size_t>(
            std::strtoull(value->c_str(), nullptr, 10));
      }
    }
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return reply;
  }

  // True when the server ends the connection (end of stream or reset)
  // without sending anything more, within 10 s.
  bool ClosedByPeer() {
    if (!buffer_.empty()) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

 private:
  bool Fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;  // received, not yet returned
};

// A file of its own in the test temporary directory, holding `text`, removed
// with the object. The name is made unique, so test processes running at
// the same time (other presets, repeated runs) never share one.
class TempFile {
 public:
  explicit TempFile(std::string_view text) {
    std::string name = ::testing::TempDir() + "bek_server_test_XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed for " << name;
      return;
    }
    path_ = name;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n =
          ::write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bek::server::testing

#endif  // BEK_TESTS_TOOLS_BEK_SERVER_TEST_UTIL_H_
