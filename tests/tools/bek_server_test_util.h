// Helpers shared by the reference back-end's tests.
#ifndef BEK_TESTS_TOOLS_BEK_SERVER_TEST_UTIL_H_
#define BEK_TESTS_TOOLS_BEK_SERVER_TEST_UTIL_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
