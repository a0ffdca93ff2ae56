// 100 queued requests on a back-end that takes 20 ms per answer, with the
// engine started with workers = 2, 4, 8 and 16 (its settings file), through
// the exported surface. Reports the time until the sink has all 100 and the
// most exchanges the server saw at once.
#include <bekobj/bekobj.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/request_xml.h"
#include "support/test_http_server.h"

namespace {

using bek::testing::RecordedRequest;
using bek::testing::ScriptedResponse;
using bek::testing::TestHttpServer;

constexpr int kRequests = 100;
constexpr auto kServerTime = std::chrono::milliseconds(20);

// Counts the deliveries of the current batch.
class CountingSink final : public IBEKNotify2 {
 public:
  void OnResult(int32_t, uint32_t, int32_t, unsigned char*, int32_t&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ == target_) done_.notify_all();
  }
  void Expect(int target) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
    target_ = target;
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return count_ >= target_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
  int target_ = 0;
};

void BM_QueuedOnSlowBackend(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("bek-workers-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path settings = dir / "bekobj.toml";
  std::ofstream(settings) << "[engine]\nworkers = " << workers << "\n[log]\n"
                          << "dir = \"" << (dir / "log").string() << "\"\n";

  // Each answer takes 20 ms on its connection's own thread; the handler
  // counts the exchanges in progress.
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  TestHttpServer server;
  server.SetHandler([&](const RecordedRequest&) {
    const int now = in_flight.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(kServerTime);
    in_flight.fetch_sub(1);
    return ScriptedResponse::Ok("0000");
  });

  ::setenv("BEKOBJ_CONFIG", settings.c_str(), 1);
  const bool started = BEKInitData() == 1;
  ::unsetenv("BEKOBJ_CONFIG");
  CApplication2 app;
  CountingSink sink;
  uint32_t sink_cookie = 0;
  if (!started || app.AddNotifyInProc(&sink, &sink_cookie) != 0 ||
      BEKConnect(server.HostPort().c_str(), "vd") != 1) {
    state.SkipWithError("the engine did not start");
    BEKFiniData();
    return;
  }
  const std::string request = bek::testing::RequestXml(10, {"S", "B"});
  uint32_t cookie = 0;
  for (auto _ : state) {
    sink.Expect(kRequests);
    const uint32_t first = cookie + 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) app.ExecReq(request, ++cookie);
    if (!sink.Wait(std::chrono::seconds(60))) {
      state.SkipWithError("not every result came");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
    // Finished tasks leave the list when released.
    for (uint32_t c = first; c <= cookie; ++c) app.ReleaseReq(c);
  }
  state.counters["most_at_once"] = most.load();
  state.counters["workers"] = workers;
  app.RemoveNotifyInProc(sink_cookie);
  BEKFiniData();
  server.Stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_QueuedOnSlowBackend)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
