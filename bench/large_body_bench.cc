// Memory of one large response through HttpFetch: the most the process
// held at once while receiving it (resident high-water mark above the
// resident size before the request, body handed to the caller included),
// the client's own storage accounting where it has one, and what the client
// keeps afterwards.
//
// The server is a few lines on a raw socket in this process that sends the
// body from one 1 MiB block, so the only large allocations are the client's.
// Run alone (the resident figures are per process): large_body_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "http/http_fetch.h"

namespace {

constexpr size_t kBlock = 1 << 20;

// Resident kilobytes: "VmRSS" or "VmHWM" of /proc/self/status.
int64_t StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::stoll(line.substr(prefix.size()));
    }
  }
  return -1;
}

// Resets the resident high-water mark to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Answers every request on 127.0.0.1 with `size` bytes and closes.
class BodyServer {
 public:
  BodyServer(size_t size, bool announce) : size_(size), announce_(announce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/vd/big.aspx";
  }

 private:
  void Serve() {
    static char block[kBlock];
    std::memset(block, 'b', sizeof block);
    while (!stop_.load()) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (announce_)
        head += "Content-Length: " + std::to_string(size_) + "\r\n";
      head += "\r\n";
      bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (size_t sent = 0; ok && sent < size_;) {
        const size_t part = std::min(kBlock, size_ - sent);
        const ssize_t wrote = ::send(client, block, part, MSG_NOSIGNAL);
        ok = wrote > 0;
        if (ok) sent += static_cast<size_t>(wrote);
      }
      ::close(client);
    }
  }

  const size_t size_;
  const bool announce_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The client's own accounting, -1 for a client without one (to run this
// program against older builds side by side).
template <typename Client>
double ClientPeak(const Client& client) {
  if constexpr (requires { client.GetPeakBytes(); }) {
    return static_cast<double>(client.GetPeakBytes());
  } else {
    return -1;
  }
}

void BM_LargeBody(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0)) << 20;
  const bool announce = state.range(1) != 0;
  BodyServer server(size, announce);
  double peak_mb = 0, kept_capacity = 0, client_peak = -1;
  for (auto _ : state) {
    // A fresh client each time: the first large answer is the one whose
    // growth costs the most.
    bek::CHttpClient client;
    if (!client.Open()) {
      state.SkipWithError("Open failed");
      return;
    }
    ResetPeak();
    const int64_t before_kb = StatusKb("VmRSS");
    bek::HttpFetchResult fetched =
        bek::HttpFetch(&client, server.Url(), "", 120000);
    const int64_t peak_kb = StatusKb("VmHWM");
    if (!fetched.ok || static_cast<size_t>(fetched.length) != size) {
      state.SkipWithError("fetch failed");
      return;
    }
    fetched.body.reset();
    peak_mb =
        std::max(peak_mb, static_cast<double>(peak_kb - before_kb) / 1024.0);
    kept_capacity = client.GetCapacity();
    client_peak = ClientPeak(client);
  }
  const double body_mb = static_cast<double>(size) / (1 << 20);
  state.counters["body_MiB"] = body_mb;
  state.counters["peak_rss_MiB"] = peak_mb;
  state.counters["peak_per_body"] = peak_mb / body_mb;
  state.counters["client_peak_per_body"] =
      client_peak < 0 ? -1 : client_peak / static_cast<double>(size);
  state.counters["kept_capacity_B"] = kept_capacity;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

}  // namespace

// Arguments: body size in MiB, and 1 when the length is announced.
BENCHMARK(BM_LargeBody)
    ->Args({200, 1})
    ->Args({200, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
