// Costs of the concurrency primitives: an event round trip between two
// threads, one work item through the pool, one delivery to three sinks, and
// deliveries of two threads through one manager.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "notify/notify_mgr.h"
#include "threads/auto_reset_event.h"
#include "threads/jt_thread_pool.h"
#include "threads/request.h"

namespace bek {
namespace {

void BM_EventRoundTrip(benchmark::State& state) {
  AutoResetEvent stop;
  AutoResetEvent ping;
  AutoResetEvent pong;
  std::thread server([&] {
    while (WaitForEither(stop, ping) == 1) pong.Set();
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  stop.Set();
  server.join();
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

class CountingItem : public CRequest {
 public:
  CountingItem(std::atomic<int>* done, AutoResetEvent* last, int target)
      : done_(done), last_(last), target_(target) {}
  int Execute() override {
    if (done_->fetch_add(1) + 1 == target_) last_->Set();
    return 0;
  }

 private:
  std::atomic<int>* const done_;
  AutoResetEvent* const last_;
  const int target_;
};

// A batch of items queued at once and served by the engine's two workers.
void BM_PoolBatch(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  CJTThreadPool pool;
  pool.CreatePool(2);
  pool.StartPool();
  AutoResetEvent all_done;
  for (auto _ : state) {
    std::atomic<int> done{0};
    for (int i = 0; i < batch; ++i) {
      std::unique_ptr<CRequest> item =
          std::make_unique<CountingItem>(&done, &all_done, batch);
      pool.QueueRequest(item);
    }
    all_done.Wait();
  }
  pool.StopPool();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PoolBatch)->Arg(1)->Arg(64)->UseRealTime();

class NullSink final : public IBEKNotify2 {
 public:
  void OnResult(int32_t, uint32_t, int32_t, unsigned char*,
                int32_t& length) override {
    benchmark::DoNotOptimize(length);
  }
};

void BM_FireToThreeSinks(benchmark::State& state) {
  CNotifyMgr mgr;
  NullSink sinks[3];
  for (NullSink& sink : sinks) mgr.AddSink(&sink, true);
  unsigned char block[16] = {};
  for (auto _ : state) {
    int32_t length = sizeof(block);
    mgr.Fire(3, 1, 0, block, length);
  }
}
BENCHMARK(BM_FireToThreeSinks)->ThreadRange(1, 4);

// The engine's case: its two workers deliver through one manager (each
// thread above has a manager of its own), so that they meet on its lock and
// its registry. The manager lives for the whole program: the threads of a
// run begin together, but may not end together.
CNotifyMgr& SharedManager() {
  static NullSink sink;
  static CNotifyMgr* const mgr = [] {
    auto* made = new CNotifyMgr;
    made->AddSink(&sink, true);
    return made;
  }();
  return *mgr;
}

void BM_FireSharedManager(benchmark::State& state) {
  CNotifyMgr& mgr = SharedManager();
  unsigned char block[16] = {};
  for (auto _ : state) {
    int32_t length = sizeof(block);
    mgr.Fire(10, 1, 0, block, length);
  }
}
BENCHMARK(BM_FireSharedManager)->Threads(1)->Threads(2);

}  // namespace
}  // namespace bek

BENCHMARK_MAIN();
