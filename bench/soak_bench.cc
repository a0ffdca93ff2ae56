// Soak: the whole engine under a steady mixed load for minutes, against the
// reference back-end (bek-server's library, in this process on a loopback
// port). Not part of the test suite.
//
// Four host threads mix queued (ExecReq) and synchronous (GetData) requests
// of commands 1, 3, 4, 8 and 10, with command 3 spread over many accounts'
// keys so that the result cache (1000 tables) keeps evicting, and queued
// requests withdrawn at once with Cancel or ReleaseReq. Each thread keeps at
// most --window counted queued requests waiting for their result, so the
// load follows the engine's pace instead of piling up in its queue. Two host
// patterns, one benchmark each, each on a fresh engine:
//   release_in_sink  the sink calls ReleaseReq for every result it is given
//                    (from inside OnResult), and the host releases what it
//                    cancelled a while later: nothing should stay listed.
//   never_release    no result is ever released: every finished task stays
//                    listed until shut-down, as the host is allowed to do.
// Every --report-every seconds a line gives the requests completed (results
// delivered plus synchronous requests answered) in that span, the resident
// memory, the listed tasks and the engine's threads. At the end the counters
// compare the first and the last window (30 s, or a third of a shorter run):
// the rate ratio (last / first) and the resident memory at both ends.
//
//   soak_bench [--duration=SECONDS] [--report-every=SECONDS] [--window=N]
//              [--async-delay-ms=MS] [--keep-log] [benchmark flags]
//   soak_bench --duration=20 --benchmark_filter=in_sink   (a quick check of
//   one pattern; "never" selects the other)
// Defaults: 180 s per pattern, a line every 10 s, window 8, async queries
// answered at once (a delay makes the poll manager follow them at 5 s
// ticks). The engine's log goes to a temporary directory, removed at the end
// unless --keep-log.
#include <bekobj/bekobj.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/zq_log.h"
#include "bek-server/bek_server.h"
#include "engine/bek_obj_app.h"
#include "request/bek_mgr.h"

namespace bek {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct SoakOptions {
  int duration_s = 180;
  int report_every_s = 10;
  int window = 8;
  int async_delay_ms = 0;
  bool keep_log = false;
};
SoakOptions options;

constexpr int kHostThreads = 4;
// Distinct sid values for command 3: well above the cache's 1000 tables.
constexpr uint32_t kTableKeys = 20000;
// A counted request whose result has not come after this long is given up
// (and counted as lost), so that a lost result cannot stall its thread.
constexpr auto kGiveUp = seconds(10);

std::string Xml(int cmd, const std::vector<std::string>& params) {
  std::string xml = "<Request Cmd=\"" + std::to_string(cmd) +
                    "\"><Parameters Count=\"" + std::to_string(params.size()) +
                    "\">";
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string tag = "P" + std::to_string(i);
    xml += "<" + tag + ">" + params[i] + "</" + tag + ">";
  }
  return xml + "</Parameters></Request>";
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t ListedTasks() {
  CBEKMgr* mgr = theApp().RequestMgr();
  return mgr != nullptr ? mgr->TaskCount() : 0;
}

// Cookies: bits 0-1 the host thread, bit 2 set for a request that is
// withdrawn at once (its result, if any, is not waited for), the rest a
// per-thread sequence number.
constexpr uint32_t kWithdrawnBit = 4;
uint32_t MakeCookie(int thread, uint32_t seq, bool withdrawn) {
  return (seq << 3) | (withdrawn ? kWithdrawnBit : 0) |
         static_cast<uint32_t>(thread);
}

// What one host thread waits for: its counted queued requests without a
// result yet, by cookie, with the time each was queued.
struct Outstanding {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_map<uint32_t, Clock::time_point> waiting;
};

class SoakSink : public IBEKNotify2 {
 public:
  SoakSink(bool release, Outstanding* outstanding)
      : release_(release), outstanding_(outstanding) {}

  void OnResult(int32_t, uint32_t cookie, int32_t, unsigned char*,
                int32_t&) override {
    completed.fetch_add(1, std::memory_order_relaxed);
    if (release_) {
      CApplication2 app;
      app.ReleaseReq(cookie);
    }
    if ((cookie & kWithdrawnBit) != 0) return;
    Outstanding& mine = outstanding_[cookie & 3];
    {
      std::lock_guard<std::mutex> guard(mine.lock);
      mine.waiting.erase(cookie);
    }
    mine.changed.notify_all();
  }

  std::atomic<uint64_t> completed{0};

 private:
  const bool release_;
  Outstanding* const outstanding_;
};

struct Shared {
  bool release = false;
  SoakSink* sink = nullptr;
  Outstanding* outstanding = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> refused{0};
};

void HostThread(int index, Shared& shared) {
  CApplication2 app;
  std::mt19937 random(1234 + index);
  Outstanding& mine = shared.outstanding[index];
  uint32_t seq = 0;
  // Requests this thread cancelled; released a while later (release
  // pattern) so that they leave the list.
  std::deque<uint32_t> cancelled;
  const std::string bid = "B" + std::to_string(index);

  auto queue = [&](const std::string& xml) {
    // Waits for a free place in the window; gives up on results that are
    // overdue.
    {
      std::unique_lock<std::mutex> guard(mine.lock);
      while (!shared.stop.load() &&
             mine.waiting.size() >= static_cast<size_t>(options.window)) {
        if (mine.changed.wait_for(guard, milliseconds(500)) ==
            std::cv_status::timeout) {
          const auto now = Clock::now();
          std::erase_if(mine.waiting, [&](const auto& entry) {
            if (now - entry.second < kGiveUp) return false;
            shared.lost.fetch_add(1);
            return true;
          });
        }
      }
      if (shared.stop.load()) return;
    }
    const uint32_t cookie = MakeCookie(index, ++seq, false);
    {
      std::lock_guard<std::mutex> guard(mine.lock);
      mine.waiting.emplace(cookie, Clock::now());
    }
    if (app.ExecReq(xml, cookie) != S_OK) {
      shared.refused.fetch_add(1);
      std::lock_guard<std::mutex> guard(mine.lock);
      mine.waiting.erase(cookie);
    }
  };
  auto sync = [&](const std::string& xml) {
    int32_t result = 0;
    unsigned char* data = nullptr;
    int32_t length = 0;
    if (app.GetData(xml, &result, &data, length) == S_OK) {
      shared.sink->completed.fetch_add(1, std::memory_order_relaxed);
      if (data != nullptr) BEKFreeData(data);
    } else {
      shared.refused.fetch_add(1);
    }
  };
  auto withdrawn = [&](const std::string& xml, bool cancel) {
    const uint32_t cookie = MakeCookie(index, ++seq, true);
    if (app.ExecReq(xml, cookie) != S_OK) {
      shared.refused.fetch_add(1);
      return;
    }
    if (cancel) {
      app.Cancel(cookie);
      if (shared.release) cancelled.push_back(cookie);
    } else {
      app.ReleaseReq(cookie);
    }
  };

  uint32_t allowed_toggle = 0;
  while (!shared.stop.load()) {
    const std::string sid = "S" + std::to_string(random() % 100);
    const std::string table_sid = "T" + std::to_string(random() % kTableKeys);
    const std::string check = Xml(1, {sid, bid, "A1", "secret", "K1"});
    const std::string tables = Xml(3, {table_sid, bid, "A1", "NAME,BAL", "0"});
    const std::string async = Xml(4, {sid, bid, "A1", "BAL"});
    const std::string sales = Xml(10, {sid, bid});
    // Command 8 adds and removes accounts nobody uses; A1 stays allowed.
    const std::string allowed =
        Xml(8, {"Z" + std::to_string(index) + "-" +
                    std::to_string(allowed_toggle / 2 % 64),
                allowed_toggle % 2 == 0 ? "1" : "0"});
    ++allowed_toggle;
    switch (random() % 16) {
      case 0:
      case 1:
        queue(check);
        break;
      case 2:
      case 3:
      case 4:
        queue(tables);
        break;
      case 5:
        queue(async);
        break;
      case 6:
        queue(allowed);
        break;
      case 7:
      case 8:
        queue(sales);
        break;
      case 9:
        sync(check);
        break;
      case 10:
      case 11:
        sync(tables);
        break;
      case 12:
        sync(sales);
        break;
      case 13:
        sync(allowed);
        break;
      case 14:
        withdrawn(random() % 2 ? tables : sales, /*cancel=*/true);
        break;
      case 15:
        withdrawn(random() % 2 ? check : sales, /*cancel=*/false);
        break;
    }
    while (cancelled.size() > 256) {
      app.ReleaseReq(cancelled.front());
      cancelled.pop_front();
    }
  }
  for (uint32_t cookie : cancelled) app.ReleaseReq(cookie);
}

void BM_Soak(benchmark::State& state, bool release) {
  const char* name = release ? "release_in_sink" : "never_release";
  server::ServerOptions server_options;
  server_options.async_delay = milliseconds(options.async_delay_ms);
  server::BekServer server(std::move(server_options));
  std::string why;
  const int port = server.Start("127.0.0.1", 0, &why);
  if (port <= 0) {
    state.SkipWithError(("bek-server did not start: " + why).c_str());
    return;
  }
  const std::string log_dir = std::filesystem::temp_directory_path() /
                              ("bek-soak-log-" + std::to_string(getpid()));

  for (auto _ : state) {
    malloc_trim(0);
    if (BEKInitData() != 1) {
      state.SkipWithError("BEKInitData failed");
      break;
    }
    TheLog().storage(log_dir, "ZQ", "BEKObj", true, false);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    BEKConnect(host.c_str(), "bek");
    CApplication2 app;
    // A non-empty allowed-account set that keeps A1 allowed throughout.
    {
      int32_t result = 0;
      unsigned char* data = nullptr;
      int32_t length = 0;
      app.GetData(Xml(8, {"A1", "1"}), &result, &data, length);
      if (data != nullptr) BEKFreeData(data);
    }
    Outstanding outstanding[kHostThreads];
    SoakSink sink(release, outstanding);
    uint32_t sink_cookie = 0;
    app.AddNotifyInProc(&sink, &sink_cookie);
    Shared shared;
    shared.release = release;
    shared.sink = &sink;
    shared.outstanding = outstanding;

    std::printf("[%s] %d s, %d host threads, window %d, async delay %d ms\n",
                name, options.duration_s, kHostThreads, options.window,
                options.async_delay_ms);
    std::fflush(stdout);
    const size_t rss_start = ResidentBytes();
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHostThreads; ++i) {
      hosts.emplace_back(HostThread, i, std::ref(shared));
    }

    // One entry per report: requests completed in that span.
    std::vector<uint64_t> spans;
    std::vector<size_t> rss;
    const auto start = Clock::now();
    uint64_t last_completed = 0;
    for (int t = options.report_every_s; t <= options.duration_s;
         t += options.report_every_s) {
      std::this_thread::sleep_until(start + seconds(t));
      const uint64_t completed = sink.completed.load();
      spans.push_back(completed - last_completed);
      last_completed = completed;
      rss.push_back(ResidentBytes());
      std::printf(
          "[%s] t=%4d s  requests=%8llu (%7.0f/s)  rss=%7.1f MiB  "
          "listed=%8zu  threads=%3zu  lost=%llu\n",
          name, t, static_cast<unsigned long long>(spans.back()),
          static_cast<double>(spans.back()) / options.report_every_s,
          static_cast<double>(rss.back()) / (1 << 20), ListedTasks(),
          ThreadCount(), static_cast<unsigned long long>(shared.lost.load()));
      std::fflush(stdout);
    }
    shared.stop.store(true);
    for (Outstanding& o : outstanding) o.changed.notify_all();
    for (auto& host : hosts) host.join();
    const size_t listed_end = ListedTasks();
    app.RemoveNotifyInProc(sink_cookie);
    BEKFiniData();

    // First and last windows of whole spans: 30 s, or a third of the run.
    const size_t n = spans.size();
    size_t window = std::max<size_t>(1, 30 / options.report_every_s);
    if (n < 2 * window) window = std::max<size_t>(1, n / 3);
    double first = 0;
    double last = 0;
    for (size_t i = 0; i < window && i < n; ++i) {
      first += static_cast<double>(spans[i]);
      last += static_cast<double>(spans[n - 1 - i]);
    }
    const double window_s =
        static_cast<double>(window) * options.report_every_s;
    state.counters["first_per_s"] = first / window_s;
    state.counters["last_per_s"] = last / window_s;
    state.counters["last_vs_first"] = first > 0 ? last / first : 0;
    state.counters["rss_start_MiB"] =
        static_cast<double>(rss_start) / (1 << 20);
    state.counters["rss_first_MiB"] =
        n > 0 ? static_cast<double>(rss[window - 1]) / (1 << 20) : 0;
    state.counters["rss_end_MiB"] =
        n > 0 ? static_cast<double>(rss.back()) / (1 << 20) : 0;
    state.counters["listed_end"] = static_cast<double>(listed_end);
    state.counters["lost"] = static_cast<double>(shared.lost.load());
    state.counters["refused"] = static_cast<double>(shared.refused.load());
    std::printf(
        "[%s] first %.0f s: %.0f/s, last %.0f s: %.0f/s, last/first %.2f; "
        "rss after first %.0f s %.1f MiB, at end %.1f MiB; listed at end %zu\n",
        name, window_s, first / window_s, window_s, last / window_s,
        first > 0 ? last / first : 0.0, window_s,
        n > 0 ? static_cast<double>(rss[window - 1]) / (1 << 20) : 0.0,
        n > 0 ? static_cast<double>(rss.back()) / (1 << 20) : 0.0, listed_end);
    std::fflush(stdout);
  }
  server.Stop();
  if (!options.keep_log) {
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  }
}
// Takes this program's own flags out of argv before Google Benchmark reads
// the rest.
bool ParseOwnFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = argv[i];
    auto value = [&](const char* flag, int* into) {
      const size_t len = std::strlen(flag);
      if (std::strncmp(arg, flag, len) != 0 || arg[len] != '=') return false;
      char* end = nullptr;
      const long v = std::strtol(arg + len + 1, &end, 10);
      if (end == arg + len + 1 || *end != '\0' || v < 0 || v > 86400) {
        std::fprintf(stderr, "bad value: %s\n", arg);
        std::exit(2);
      }
      *into = static_cast<int>(v);
      return true;
    };
    if (value("--duration", &options.duration_s) ||
        value("--report-every", &options.report_every_s) ||
        value("--window", &options.window) ||
        value("--async-delay-ms", &options.async_delay_ms)) {
      continue;
    }
    if (std::strcmp(arg, "--keep-log") == 0) {
      options.keep_log = true;
      continue;
    }
    argv[out++] = argv[i];
  }
  *argc = out;
  if (options.report_every_s == 0 || options.window == 0 ||
      options.duration_s < options.report_every_s) {
    std::fprintf(stderr,
                 "--duration must be at least --report-every, and both and "
                 "--window above 0\n");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace bek

int main(int argc, char** argv) {
  if (!bek::ParseOwnFlags(&argc, argv)) return 2;
  for (const bool release : {true, false}) {
    benchmark::RegisterBenchmark(
        release ? "BM_Soak/release_in_sink" : "BM_Soak/never_release",
        bek::BM_Soak, release)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
