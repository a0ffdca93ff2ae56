// A small HTTP proxy on 127.0.0.1 for tests: it forwards "GET http://..."
// requests (the absolute form a client sends to a proxy) and tunnels
// "CONNECT host:port" (how TLS goes through a proxy), to loopback targets
// only, and records the request line of each connection.
//
//   bek::testing::TestProxy proxy;
//   ... proxy = "http://" + proxy.HostPort() ...
//   EXPECT_EQ(proxy.RequestLines()[0], "CONNECT 127.0.0.1:PORT HTTP/1.1");
//
// After the first request of a connection the bytes are relayed as they come
// in both directions, until either side closes.
//
// Thread safety: every public member may be called from any thread. The
// destructor closes every connection and joins every thread.
#ifndef BEKOBJ_TESTS_SUPPORT_TEST_PROXY_H_
#define BEKOBJ_TESTS_SUPPORT_TEST_PROXY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bek::testing {

class TestProxy {
 public:
  // Listens at once; reports a test failure when it cannot.
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string HostPort() const;  // "127.0.0.1:PORT"
  // The first request line of every connection, in accept order.
  std::vector<std::string> RequestLines() const;

 private:
  void AcceptLoop();
  void Serve(int client_fd);
  // Copies bytes both ways until one side closes or the proxy stops.
  void Relay(int a, int b);
  bool stopping() const { return stopping_.load(); }

  // Constant after construction.
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int stop_pipe_[2] = {-1, -1};

  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::string> request_lines_;
  std::vector<std::thread> threads_;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_TEST_PROXY_H_
