// The engine's overhead close to the wire, measured side by side.
//
// Each figure of the first table is a ratio: the engine against a bare
// reference doing the same work in the same process, in alternating rounds
// (engine, reference, engine, ...), as the median of each side over the
// rounds. A shared, noisy machine then slows both sides alike. The second
// part shows how the cost of a queued request grows with the number of listed
// tasks and of registered sinks, and the memory a listed finished task holds.
//
// The engine is used through its exported surface only (bekobj.h), against
// the loopback test server of tests/support, which sets TCP_NODELAY and sends
// each answer in one write. How to run it: bench/README.md.
#include <bekobj/bekobj.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/request_xml.h"
#include "support/test_http_server.h"

namespace {

using bek::testing::Headers;
using bek::testing::RecordedRequest;
using bek::testing::RequestXml;
using bek::testing::ScriptedResponse;
using bek::testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kVirtualDir = "vd";
// The longest any batch may wait for its deliveries before the run is
// declared broken. Generous: the machine is shared.
constexpr std::chrono::seconds kDeliveryTimeout{120};
// Growing the list to a million tasks takes a few seconds; allow far more.
constexpr std::chrono::seconds kGrowthTimeout{900};

// Ends the run at once: engine threads may still be running, so no static
// destructor may run under them.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "overhead_bench: %s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid]
                                : (values[mid - 1] + values[mid]) / 2;
}

std::string FormatTime(double seconds) {
  char text[32];
  if (seconds >= 1) {
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof(text), "%.2f us", seconds * 1e6);
  }
  return text;
}

std::string FormatRate(double seconds_per_op) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1fk/s", 1e-3 / seconds_per_op);
  return text;
}

// Resident set size of this process, from /proc/self/statm.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The CPUs this process was allowed at start, in ascending order.
const std::vector<int>& AllowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
      }
    }
    return allowed;
  }();
  return cpus;
}

// Restricts the calling thread (and the threads it starts from now on) to
// `cpus`, or to every CPU allowed at start when `cpus` is empty.
void PinCallingThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus.empty() ? AllowedCpus() : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof(set), &set);
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) {
    if (!text.empty()) text += ",";
    text += std::to_string(cpu);
  }
  return text;
}

// Where a measure's threads run. Without pinning the scheduler places each
// connection's server thread (and the engine's workers) as it likes, and
// that placement, kept for a whole run, sways a ratio by 10 % either way
// (see --calibrate). Pinned, both sides of a measure cross the same CPUs:
// the test server's threads on `server`, the threads that make requests
// (the engine's workers, the raw client threads) on `clients`, and the
// calling thread on `caller`. The server and the engine take the set that
// the calling thread has when they start their threads, so the steps are:
// ForServer() before the server is made, ForClients() before the engine is,
// ForCaller() before the timed rounds; the raw client threads of measure 1
// are started between the last two, like the engine's. (Measure 2 starts the
// engine unpinned instead: no engine thread of its makes requests.) The calling
// thread gets every allowed CPU back when this ends.
class CpuPlan {
 public:
  // `caller_own`: the calling thread gets a CPU of its own rather than
  // sharing the clients' (for measures where it submits while workers run).
  CpuPlan(bool enabled, int client_cpus, bool caller_own) {
    const std::vector<int>& allowed = AllowedCpus();
    const size_t needed =
        static_cast<size_t>(client_cpus) * 2 + (caller_own ? 1 : 0);
    // Leave at least two CPUs unpinned for the rest of the machine.
    if (!enabled || allowed.size() < needed + 2) return;
    auto next = allowed.end();
    for (int i = 0; i < client_cpus; ++i) server_.push_back(*--next);
    for (int i = 0; i < client_cpus; ++i) clients_.push_back(*--next);
    caller_ = caller_own ? std::vector<int>{*--next} : clients_;
    PinCallingThread(server_);
  }
  ~CpuPlan() { PinCallingThread({}); }
  CpuPlan(const CpuPlan&) = delete;
  CpuPlan& operator=(const CpuPlan&) = delete;

  void ForClients() const {
    if (pinned()) PinCallingThread(clients_);
  }
  void ForCaller() const {
    if (pinned()) PinCallingThread(caller_);
  }
  bool pinned() const { return !server_.empty(); }

  std::string Note() const {
    if (!pinned()) return "not pinned";
    std::string note = "server on cpu " + CpuList(server_) + ", clients on " +
                       CpuList(clients_);
    if (caller_ != clients_) note += ", caller on " + CpuList(caller_);
    return note;
  }

 private:
  std::vector<int> server_;
  std::vector<int> clients_;
  std::vector<int> caller_;
};

struct Options {
  bool quick = false;
  bool calibrate = false;
  bool pin = true;
  int rounds = 7;
  std::set<std::string> only;  // empty: everything

  bool Wants(const std::string& part) const {
    return only.empty() || only.count(part) != 0;
  }
  // How long one side of one round should take, roughly.
  double RoundSeconds() const { return quick ? 0.06 : 0.25; }
};

void Usage() {
  std::printf(
      "usage: overhead_bench [--quick] [--rounds=N] [--only=LIST]\n"
      "  --quick       shorter rounds; 100000 instead of 1000000 listed tasks\n"
      "  --rounds=N    rounds per side, at least 5 (default 7, quick 5)\n"
      "  --only=LIST   comma-separated parts: 1,2,3,4,5,growth,sinks\n"
      "  --calibrate   also run measures 1, 2 and 3 with the reference on\n"
      "                both sides (rows 1aa, 2aa, 3aa): the harness's own noise\n"
      "  --no-pin      leave the threads of measures 1 to 4 and of the\n"
      "                delivery cost where the scheduler puts them\n");
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  bool rounds_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg.rfind("--rounds=", 0) == 0) {
      options.rounds = std::atoi(arg.c_str() + 9);
      rounds_given = true;
      if (options.rounds < 5 || options.rounds > 101) {
        Fail("--rounds must be between 5 and 101");
      }
    } else if (arg.rfind("--only=", 0) == 0) {
      std::stringstream list(arg.substr(7));
      std::string part;
      while (std::getline(list, part, ',')) {
        if (!part.empty()) options.only.insert(part);
      }
    } else if (arg == "--no-pin") {
      options.pin = false;
    } else if (arg == "--calibrate") {
      options.calibrate = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      std::exit(0);
    } else {
      Usage();
      std::exit(2);
    }
  }
  if (options.quick && !rounds_given) options.rounds = 5;
  return options;
}

// Counts deliveries over any number of sinks and wakes one waiter once a
// given total is reached. Add runs on the engine's delivering threads, the
// rest on the main thread. Results other than the expected one are counted,
// so that a broken run does not pass for a fast one.
class Deliveries {
 public:
  explicit Deliveries(int32_t expected_result) : expected_(expected_result) {}

  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  uint64_t unexpected() const {
    return unexpected_.load(std::memory_order_relaxed);
  }

  // Called before the requests whose deliveries reach `total`, so that only
  // the delivery reaching it takes the lock.
  void Arm(uint64_t total) { target_.store(total, std::memory_order_release); }

  void Add(int32_t result) {
    if (result != expected_)
      unexpected_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (now >= target_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mutex_);
      reached_.notify_all();
    }
  }

  void WaitFor(uint64_t total, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!reached_.wait_for(lock, timeout, [&] { return count() >= total; })) {
      Fail("deliveries stopped at " + std::to_string(count()) + " of " +
           std::to_string(total));
    }
  }

 private:
  const int32_t expected_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> unexpected_{0};
  std::atomic<uint64_t> target_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable reached_;
};

// A host sink that only counts. The engine calls it on its worker threads.
class CountingSink final : public IBEKNotify2 {
 public:
  explicit CountingSink(Deliveries* deliveries) : deliveries_(deliveries) {}
  void OnResult(int32_t, uint32_t, int32_t result, unsigned char*,
                int32_t&) override {
    deliveries_->Add(result);
  }

 private:
  Deliveries* const deliveries_;
};

// For the delivery cost: one of many sinks. Only the one that is called last
// counts (through its Deliveries); the others only check the result. With
// every sink counting into one counter, the two workers' increments of that
// one shared cache line set the figure for 10 and 100 sinks rather than the
// engine's delivery did.
class OneOfManySinks final : public IBEKNotify2 {
 public:
  explicit OneOfManySinks(Deliveries* deliveries) : deliveries_(deliveries) {}
  OneOfManySinks(const OneOfManySinks& other)
      : deliveries_(other.deliveries_) {}

  // Set only while no delivery is under way (between rounds).
  void SetCounting(bool counting) {
    counting_.store(counting, std::memory_order_relaxed);
  }

  void OnResult(int32_t, uint32_t, int32_t result, unsigned char*,
                int32_t&) override {
    if (counting_.load(std::memory_order_relaxed)) {
      deliveries_->Add(result);
    } else if (result != bek::Ok) {
      deliveries_->Add(result);  // counted, and shown as unexpected
    }
  }

 private:
  Deliveries* const deliveries_;
  std::atomic<bool> counting_{false};
};

// The engine from BEKInitData to BEKFiniData. Only one may exist at a time
// (the engine is one per process). Sinks given to it must outlive it.
class Engine {
 public:
  explicit Engine(const std::string& host_port = "") {
    if (BEKInitData() != 1) Fail("BEKInitData failed");
    if (!host_port.empty() && BEKConnect(host_port.c_str(), kVirtualDir) != 1) {
      Fail("BEKConnect failed");
    }
  }
  ~Engine() { BEKFiniData(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uint32_t AddSink(IBEKNotify2* sink) {
    uint32_t cookie = 0;
    if (app.AddNotifyInProc(sink, &cookie) != bek::S_OK) {
      Fail("AddNotifyInProc failed");
    }
    return cookie;
  }

  void Exec(const std::string& request, uint32_t cookie) {
    if (app.ExecReq(request, cookie) != bek::S_OK) Fail("ExecReq refused");
  }

  // One GetData whose result must be `expected`; frees the block and returns
  // its length (0 without one).
  int32_t Get(const std::string& request, int32_t expected) {
    int32_t result = -1;
    unsigned char* data = nullptr;
    int32_t length = 0;
    if (app.GetData(request, &result, &data, length) != bek::S_OK) {
      Fail("GetData refused its request");
    }
    if (data == nullptr) length = 0;
    BEKFreeData(data);
    if (result != expected) {
      Fail("GetData gave result " + std::to_string(result) + ", not " +
           std::to_string(expected));
    }
    return length;
  }

  CApplication2 app;
};

size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A bare libcurl client: one easy handle, kept alive between requests, that
// sends the request line and header lines of a request the engine sent, so
// that both sides put the same bytes on the wire.
class RawClient {
 public:
  RawClient(const std::string& url, const Headers& engine_headers)
      : url_(url), easy_(curl_easy_init()) {
    if (easy_ == nullptr) Fail("curl_easy_init failed");
    bool has_accept = false;
    for (const auto& [name, value] : engine_headers) {
      if (strcasecmp(name.c_str(), "Host") == 0) continue;  // curl's own
      has_accept |= strcasecmp(name.c_str(), "Accept") == 0;
      // "Name;" is libcurl's spelling of a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // libcurl adds "Accept: */*" on its own unless told not to.
    if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~RawClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One GET; false unless the answer is a 200.
  bool Get() {
    body_.clear();
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) ==
               CURLE_OK &&
           status == 200;
  }

  void GetOrFail() {
    if (!Get()) Fail("raw libcurl request failed");
  }

 private:
  const std::string url_;
  CURL* const easy_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The last request the server read. Copies every recorded request: call it
// only outside timed rounds, while few have been recorded.
RecordedRequest LastRequest(const TestHttpServer& server) {
  const std::vector<RecordedRequest> requests = server.Requests();
  if (requests.empty()) Fail("the test server saw no request");
  return requests.back();
}

// Whether a raw client's request is byte for byte the engine's, for the
// table's note.
std::string WireNote(const RecordedRequest& engine,
                     const RecordedRequest& raw) {
  return engine.raw == raw.raw ? "same request bytes" : "REQUEST BYTES DIFFER";
}

// Connections the server accepted over the whole measure: both sides keep
// theirs alive, so this stays at the number of clients.
std::string ConnectionsNote(const TestHttpServer& server) {
  return std::to_string(server.ConnectionCount()) + " connections";
}

// How many calls of `op` take about `seconds`.
size_t BatchFor(const std::function<void()>& op, double seconds,
                size_t max_batch) {
  size_t calls = 0;
  const auto start = Clock::now();
  do {
    op();
    ++calls;
  } while (calls < 5 || (SecondsSince(start) < seconds / 4 && calls < 1000000));
  const double per_call = SecondsSince(start) / static_cast<double>(calls);
  const auto batch = static_cast<size_t>(seconds / per_call);
  return std::clamp<size_t>(batch, 10, max_batch);
}

// Seconds that `count` calls of `op` take.
double TimeCalls(const std::function<void()>& op, size_t count) {
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) op();
  return SecondsSince(start);
}

// Per-round values of both sides: seconds per operation.
struct Pair {
  std::vector<double> engine;
  std::vector<double> reference;
};

// For throughput: `rounds` rounds, each made of `slices` slices of each side
// taken in turn (the side that goes first alternating); `engine` and
// `reference` run `count` operations and return the seconds they took. A
// round's value is a side's seconds per operation over its slices. Short
// slices in turn let both sides meet much the same state of a shared
// machine within a round.
Pair AlternateSlices(int rounds, int slices, size_t count,
                     const std::function<double(size_t)>& engine,
                     const std::function<double(size_t)>& reference) {
  engine(count);
  reference(count);
  Pair pair;
  for (int r = 0; r < rounds; ++r) {
    double engine_sum = 0;
    double reference_sum = 0;
    for (int k = 0; k < slices; ++k) {
      if ((r + k) % 2 == 0) {
        engine_sum += engine(count);
        reference_sum += reference(count);
      } else {
        reference_sum += reference(count);
        engine_sum += engine(count);
      }
    }
    const double ops = static_cast<double>(count) * slices;
    pair.engine.push_back(engine_sum / ops);
    pair.reference.push_back(reference_sum / ops);
  }
  return pair;
}

// For round trips: `rounds` rounds (after one warm-up round) of `batch`
// calls of each side, the two sides taking turns call by call, each call
// timed on its own; a round's value is a side's mean time per call. Both
// sides then meet the same moment-to-moment state of a shared machine, which
// whole rounds taken in turn do not.
Pair Interleave(int rounds, const std::function<void()>& engine,
                const std::function<void()>& reference, size_t batch) {
  auto timed = [](const std::function<void()>& op) {
    const auto start = Clock::now();
    op();
    return SecondsSince(start);
  };
  Pair pair;
  for (int r = 0; r <= rounds; ++r) {
    double engine_sum = 0;
    double reference_sum = 0;
    for (size_t i = 0; i < batch; ++i) {
      if (i % 2 == 0) {
        engine_sum += timed(engine);
        reference_sum += timed(reference);
      } else {
        reference_sum += timed(reference);
        engine_sum += timed(engine);
      }
    }
    if (r == 0) continue;  // warm-up
    pair.engine.push_back(engine_sum / static_cast<double>(batch));
    pair.reference.push_back(reference_sum / static_cast<double>(batch));
  }
  return pair;
}

// One line of the ratio table.
struct Row {
  std::string id;
  std::string what;
  std::string engine;
  std::string reference;
  double ratio = 0;
  double lowest = 0;  // of the per-round ratios
  double highest = 0;
  std::string goal;
  std::string note;
};

// Ratio of the medians; for a `throughput` row the reference's
// time over the engine's, else the engine's over the reference's.
Row MakeRow(std::string id, std::string what, const Pair& pair, bool throughput,
            std::string goal, std::string note) {
  Row row;
  row.id = std::move(id);
  row.what = std::move(what);
  const double engine = Median(pair.engine);
  const double reference = Median(pair.reference);
  row.engine = throughput ? FormatRate(engine) : FormatTime(engine);
  row.reference = throughput ? FormatRate(reference) : FormatTime(reference);
  row.ratio = throughput ? reference / engine : engine / reference;
  std::vector<double> per_round;
  for (size_t i = 0; i < pair.engine.size(); ++i) {
    per_round.push_back(throughput ? pair.reference[i] / pair.engine[i]
                                   : pair.engine[i] / pair.reference[i]);
  }
  row.lowest = *std::min_element(per_round.begin(), per_round.end());
  row.highest = *std::max_element(per_round.begin(), per_round.end());
  row.goal = std::move(goal);
  row.note = std::move(note);
  return row;
}

void PrintRow(const Row& row) {
  std::printf("%-2s %-54s %11s %11s %6.2f  %4.2f-%-4.2f  %-7s %s\n",
              row.id.c_str(), row.what.c_str(), row.engine.c_str(),
              row.reference.c_str(), row.ratio, row.lowest, row.highest,
              row.goal.c_str(), row.note.c_str());
  std::fflush(stdout);
}

std::string UnexpectedNote(const Deliveries& deliveries) {
  if (deliveries.unexpected() == 0) return "";
  return "; " + std::to_string(deliveries.unexpected()) + " UNEXPECTED RESULTS";
}

// `count` ExecReq of `request` under the cookies from `cookie` on, until the
// sinks have every result; the seconds that took. Then, untimed, releases
// them (oldest first, each found at the front), so the list stays short, and
// moves `cookie` past them.
double QueuedBatch(Engine& engine, Deliveries& deliveries,
                   const std::string& request, uint32_t& cookie, size_t count) {
  const uint64_t total = deliveries.count() + count;
  deliveries.Arm(total);
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) engine.Exec(request, cookie + i);
  deliveries.WaitFor(total, kDeliveryTimeout);
  const double seconds = SecondsSince(start);
  for (size_t i = 0; i < count; ++i) engine.app.ReleaseReq(cookie + i);
  cookie += static_cast<uint32_t>(count);
  return seconds;
}

// Slices per round of the throughput measures.
constexpr int kSlicesPerRound = 8;

// The reference of measure 1: two client threads, one kept-alive libcurl
// handle each, that live as long as the measure (as the engine's two workers
// do) and take the requests of a slice from one shared count (as the workers
// take them from one queue). The calling thread starts a slice and waits for
// its end, as it does with the engine. Started on the CPUs the calling
// thread has when it is made (CpuPlan::ForClients), as the engine's threads.
//
// Threads started afresh for every slice gave the reference a placement by
// the scheduler that long-lived threads do not get: each new pair landed on
// idle CPUs, while the engine's workers, woken from their sockets, were at
// times left stacked on one CPU of the two, waiting for each other (their
// run-queue wait was 5-9 us per request against 1.5 us for the fresh
// threads). With both sides long-lived, both meet the same scheduler.
class RawWorkers {
 public:
  RawWorkers(RawClient& first, RawClient& second) {
    for (RawClient* client : {&first, &second}) {
      threads_.emplace_back([this, client] { Loop(*client); });
    }
  }
  ~RawWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  RawWorkers(const RawWorkers&) = delete;
  RawWorkers& operator=(const RawWorkers&) = delete;

  // `count` requests over both threads; the seconds they took.
  double Run(size_t count) {
    const auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left_.store(static_cast<int64_t>(count), std::memory_order_relaxed);
      busy_ = threads_.size();
      ++generation_;
    }
    start_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    return SecondsSince(start);
  }

 private:
  void Loop(RawClient& client) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      while (left_.fetch_sub(1, std::memory_order_relaxed) > 0) {
        client.GetOrFail();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  uint64_t generation_ = 0;  // raised by Run for every slice
  size_t busy_ = 0;          // threads still working on the current slice
  bool stopping_ = false;
  // Requests of the slice not yet taken; goes below zero at the end.
  std::atomic<int64_t> left_{0};
  std::vector<std::thread> threads_;
};

// 1: queued command 10 (ExecReq, delivery to one sink) against two raw
// libcurl threads, the engine's two workers against two client threads.
Row QueuedThroughput(const Options& options) {
  CpuPlan cpus(options.pin, 2, true);
  TestHttpServer server;
  cpus.ForClients();
  server.SetDefault(ScriptedResponse::Ok("0000"));
  Deliveries deliveries(bek::Ok);
  CountingSink sink(&deliveries);
  Engine engine(server.HostPort());
  engine.AddSink(&sink);
  const std::string request = RequestXml(10, {"S0001", "B0002"});
  engine.Get(request, bek::Ok);
  const RecordedRequest sent = LastRequest(server);
  const std::string url = server.Url(sent.target);
  RawClient first(url, sent.headers);
  RawClient second(url, sent.headers);
  first.GetOrFail();
  const std::string wire = WireNote(sent, LastRequest(server));
  RawWorkers raw_workers(first, second);

  // Calibrated on one raw client: a batch takes about a round's time there.
  const size_t batch =
      BatchFor([&] { first.GetOrFail(); }, options.RoundSeconds(), 6000);
  uint32_t cookie = 1;
  auto engine_slice = [&](size_t count) {
    return QueuedBatch(engine, deliveries, request, cookie, count);
  };
  auto raw_slice = [&](size_t count) {
    return raw_workers.Run(count);
  };
  cpus.ForCaller();
  const Pair pair =
      AlternateSlices(options.rounds, kSlicesPerRound, batch / kSlicesPerRound,
                      engine_slice, raw_slice);
  return MakeRow("1", "queued cmd 10 throughput vs 2 raw curl threads", pair,
                 true, ">= 0.95",
                 "batch " + std::to_string(batch) + "; " + wire + "; " +
                     ConnectionsNote(server) + "; " + cpus.Note() +
                     UnexpectedNote(deliveries));
}

// 2: one GetData of command 1 against one raw libcurl request, same URL.
Row CheckAccountRoundTrip(const Options& options) {
  CpuPlan cpus(options.pin, 1, false);
  TestHttpServer server;
  server.SetDefault(ScriptedResponse::Ok("0000"));
  // The engine's own threads (its log writer, idle workers) are left free
  // to run anywhere: here they make no requests, and pinned with the
  // calling thread they would take their time from it.
  PinCallingThread({});
  Engine engine(server.HostPort());
  cpus.ForClients();
  const std::string request =
      RequestXml(1, {"S0001", "B0002", "A1", "secret", "K01"});
  engine.Get(request, bek::Ok);
  const RecordedRequest sent = LastRequest(server);
  RawClient raw(server.Url(sent.target), sent.headers);
  raw.GetOrFail();
  const std::string wire = WireNote(sent, LastRequest(server));

  auto engine_op = [&] { engine.Get(request, bek::Ok); };
  auto raw_op = [&] { raw.GetOrFail(); };
  const size_t batch = BatchFor(raw_op, options.RoundSeconds(), 6000);
  const Pair pair = Interleave(options.rounds, engine_op, raw_op, batch);
  return MakeRow("2", "GetData cmd 1 round trip vs 1 raw curl handle", pair,
                 false, "<= 1.05",
                 "batch " + std::to_string(batch) + "; " + wire + "; " +
                     ConnectionsNote(server) + "; " + cpus.Note());
}

// The harness's own noise for measures 1 and 2: the same measure with the
// reference on both sides (separate handles, so separate connections and
// server threads), alternating as usual. A ratio away from 1.00 here is the
// part of a ratio above that no change of the engine can remove.
void Calibration(const Options& options) {
  RecordedRequest sent;
  {
    // As measure 1: pinned like there.
    CpuPlan cpus(options.pin, 2, true);
    TestHttpServer server;
    cpus.ForClients();
    server.SetDefault(ScriptedResponse::Ok("0000"));
    {
      Engine engine(server.HostPort());
      engine.Get(RequestXml(1, {"S0001", "B0002", "A1", "secret", "K01"}),
                 bek::Ok);
      sent = LastRequest(server);
    }
    const std::string url = server.Url(sent.target);
    RawClient a1(url, sent.headers);
    RawClient a2(url, sent.headers);
    RawClient b1(url, sent.headers);
    RawClient b2(url, sent.headers);
    for (RawClient* client : {&a1, &a2, &b1, &b2}) client->GetOrFail();
    RawWorkers a(a1, a2);
    RawWorkers b(b1, b2);
    cpus.ForCaller();

    const size_t batch =
        BatchFor([&] { a1.GetOrFail(); }, options.RoundSeconds(), 6000);
    const Pair threaded = AlternateSlices(
        options.rounds, kSlicesPerRound, batch / kSlicesPerRound,
        [&](size_t count) { return a.Run(count); },
        [&](size_t count) { return b.Run(count); });
    PrintRow(MakeRow("1aa", "2 raw curl threads vs 2 other raw curl threads",
                     threaded, true, "~1.00",
                     "batch " + std::to_string(batch) + "; " +
                         ConnectionsNote(server) + "; " + cpus.Note()));
  }

  // As measure 2: its own server, pinned like there.
  CpuPlan single_cpus(options.pin, 1, false);
  TestHttpServer single_server;
  single_cpus.ForClients();
  single_server.SetDefault(ScriptedResponse::Ok("0000"));
  const std::string single_url = single_server.Url(sent.target);
  RawClient c1(single_url, sent.headers);
  RawClient c2(single_url, sent.headers);
  auto a_op = [&] { c1.GetOrFail(); };
  auto b_op = [&] { c2.GetOrFail(); };
  a_op();
  b_op();
  const size_t batch = BatchFor(a_op, options.RoundSeconds(), 6000);
  const Pair single = Interleave(options.rounds, a_op, b_op, batch);
  PrintRow(MakeRow("2aa", "1 raw curl handle vs another raw curl handle",
                   single, false, "~1.00",
                   "batch " + std::to_string(batch) + "; " +
                       ConnectionsNote(single_server) + "; " +
                       single_cpus.Note()));
}

// Measures 3 and 4 make no request that leaves the calling thread: when
// enough CPUs are allowed it runs on one of its own (the highest), so that
// neither side is moved between CPUs in the middle of a round.
class CpuOnlyPlan {
 public:
  explicit CpuOnlyPlan(bool enabled) {
    const std::vector<int>& allowed = AllowedCpus();
    if (!enabled || allowed.size() < 3) return;
    cpu_ = allowed.back();
    PinCallingThread({cpu_});
  }
  ~CpuOnlyPlan() {
    if (cpu_ >= 0) PinCallingThread({});
  }
  CpuOnlyPlan(const CpuOnlyPlan&) = delete;
  CpuOnlyPlan& operator=(const CpuOnlyPlan&) = delete;

  std::string Note() const {
    return cpu_ < 0 ? "not pinned" : "on cpu " + std::to_string(cpu_);
  }

 private:
  int cpu_ = -1;
};

// Measures 3 and 4: both sides run only on the calling thread, so each
// round is cut into many short slices taken in turn; a pause or a slower
// stretch of a shared machine then falls on both sides alike, where a
// quarter-second round of one side could take all of it.
constexpr int kCpuOnlySlices = 32;

Pair CpuOnlyRounds(const Options& options, size_t batch,
                   const std::function<void()>& engine,
                   const std::function<void()>& reference) {
  const size_t count = std::max<size_t>(1, batch / kCpuOnlySlices);
  return AlternateSlices(
      options.rounds, kCpuOnlySlices, count,
      [&](size_t n) { return TimeCalls(engine, n); },
      [&](size_t n) { return TimeCalls(reference, n); });
}

// The query2 answer for `fields`: a header with an expiry far ahead, so the
// tables stay cached, and one 48-byte record per field.
std::string Query2Body(const std::vector<std::string>& fields) {
  auto le32 = [](std::string& out, int32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  std::string body = "0000";
  le32(body, 20991231);
  body += std::string("\x37\x09", 2);  // 23:59
  body.push_back(static_cast<char>(fields.size()));
  body.push_back('\0');
  body += "....";
  for (const auto& field : fields) {
    std::string record = field;
    record.resize(4, '\0');
    record += "....";
    const std::string data(48, 'x');
    le32(record, static_cast<int32_t>(data.size()));
    body += record + data;
  }
  return body;
}

// 3: a table query answered wholly from the cache against command 8, both
// through GetData: both parse and dispatch, neither does I/O.
Row CachedQuery(const Options& options) {
  TestHttpServer server;
  const std::vector<std::string> fields = {"F0", "F1", "F2", "F3", "F4",
                                           "F5", "F6", "F7", "F8", "F9"};
  server.SetDefault(ScriptedResponse::Ok(Query2Body(fields)));
  Engine engine(server.HostPort());
  const std::string query = RequestXml(
      3, {"S0001", "B0002", "A1", "F0,F1,F2,F3,F4,F5,F6,F7,F8,F9", "0"});
  const std::string update = RequestXml(8, {"A1", "1"});
  if (engine.Get(query, bek::Ok) <= 0) Fail("the table query gave no data");
  const size_t fetched = server.RequestCount();

  std::function<void()> query_op = [&] { engine.Get(query, bek::Ok); };
  std::function<void()> update_op = [&] { engine.Get(update, bek::Ok); };
  const CpuOnlyPlan cpu(options.pin);
  const size_t batch = BatchFor(query_op, options.RoundSeconds(), 1000000);
  const Pair pair = CpuOnlyRounds(options, batch, query_op, update_op);
  if (options.calibrate) {
    const Pair same = CpuOnlyRounds(options, batch, update_op, update_op);
    PrintRow(MakeRow("3aa", "cmd 8 vs cmd 8 (GetData, no I/O)", same, false,
                     "~1.00", "batch " + std::to_string(batch) + "; " +
                                  cpu.Note()));
  }
  const size_t extra = server.RequestCount() - fetched;
  return MakeRow(
      "3", "cached 10-field query vs cmd 8 (GetData, no I/O)", pair, false,
      "<= 1.5",
      "batch " + std::to_string(batch) +
          (extra == 0 ? "; no server request"
                      : "; " + std::to_string(extra) + " SERVER REQUESTS") +
          "; " + cpu.Note());
}

// 4: GetData of a command 7 request (a data-ready notice: parsed, no
// dispatcher operation, result 5) against pugixml parsing the same text with
// the engine's parse options, reading Cmd and making the six lookups the
// engine makes for it: Parameters/@Count and P0 to P4, each an XPath query
// as plain pugixml code would write it (select_node, compiled per call). The
// request carries five parameters, the shape of most requests.
Row NoticeParse(const Options& options) {
  Engine engine;
  const std::string notice =
      RequestXml(7, {"Q000000000123", "S0001", "B0002", "A1", "0"});
  static constexpr const char* kLookups[] = {
      "/Request/Parameters/@Count", "/Request/Parameters/P0",
      "/Request/Parameters/P1",     "/Request/Parameters/P2",
      "/Request/Parameters/P3",     "/Request/Parameters/P4"};
  std::function<void()> engine_op = [&] {
    engine.Get(notice, bek::NotPerformed);
  };
  std::function<void()> bare_op = [&] {
    pugi::xml_document doc;
    if (!doc.load_buffer(notice.data(), notice.size(),
                         pugi::parse_default | pugi::parse_ws_pcdata,
                         pugi::encoding_utf8)) {
      Fail("pugixml rejected the notice");
    }
    const pugi::xml_node root = doc.document_element();
    const int cmd = root.attribute("Cmd").as_int();
    std::vector<std::string> values;
    for (const char* path : kLookups) {
      const pugi::xpath_node found = root.select_node(path);
      values.emplace_back(found.attribute() ? found.attribute().value()
                                            : found.node().child_value());
    }
    benchmark::DoNotOptimize(cmd);
    benchmark::DoNotOptimize(values.data());
  };
  const CpuOnlyPlan cpu(options.pin);
  const size_t batch = BatchFor(engine_op, options.RoundSeconds(), 1000000);
  const Pair pair = CpuOnlyRounds(options, batch, engine_op, bare_op);
  return MakeRow("4", "GetData cmd 7 vs pugixml parse + 6 XPath lookups", pair,
                 false, "<= 1.5",
                 "batch " + std::to_string(batch) + "; " + cpu.Note());
}

// 5: 100 queued requests on a server that takes 20 ms per answer, against
// the 2000 ms they would take one after the other.
Row SlowServer(const Options& options) {
  constexpr size_t kRequests = 100;
  constexpr double kSerialSeconds = kRequests * 0.020;
  TestHttpServer server;
  server.SetDefault(
      ScriptedResponse::Ok("0000").Delay(std::chrono::milliseconds(20)));
  Deliveries deliveries(bek::Ok);
  CountingSink sink(&deliveries);
  Engine engine(server.HostPort());
  engine.AddSink(&sink);
  const std::string request = RequestXml(10, {"S0001", "B0002"});
  uint32_t cookie = 1;
  auto batch = [&](size_t count) {
    return QueuedBatch(engine, deliveries, request, cookie, count);
  };
  batch(2);  // Opens both workers' connections.
  Pair pair;
  for (int r = 0; r < options.rounds; ++r) {
    pair.engine.push_back(batch(kRequests));
    pair.reference.push_back(kSerialSeconds);
  }
  return MakeRow("5", "100 queued on a 20 ms server vs 100 x 20 ms", pair,
                 false, "<= 0.51",
                 "reference is nominal" + UnexpectedNote(deliveries));
}

// A queued command 8: parsed, listed, dispatched without I/O, delivered.
const std::string& QueuedNoIoRequest() {
  static const std::string request = RequestXml(8, {"A1", "1"});
  return request;
}

// ExecReq + delivery + ReleaseReq per request, with a growing number of
// finished tasks listed ahead of it, and the memory those tasks hold.
void CostGrowth(const Options& options) {
  Deliveries deliveries(bek::Ok);
  CountingSink sink(&deliveries);
  Engine engine;  // command 8 needs no server
  engine.AddSink(&sink);
  const std::string& request = QueuedNoIoRequest();
  const std::vector<size_t> sizes = {10, 10000,
                                     options.quick ? 100000u : 1000000u};
  uint32_t filler_cookie = 0x40000000;  // never collides with `cookie`
  uint32_t cookie = 1;
  size_t listed = 0;
  std::vector<double> per_request;
  std::vector<std::pair<double, double>> spread;
  std::vector<size_t> resident;
  std::vector<double> grow_seconds;
  for (size_t size : sizes) {
    // Untimed: list `size` finished tasks, none of them ever released.
    const auto grow_start = Clock::now();
    const uint64_t total = deliveries.count() + (size - listed);
    deliveries.Arm(total);
    for (; listed < size; ++listed) engine.Exec(request, filler_cookie++);
    deliveries.WaitFor(total, kGrowthTimeout);
    grow_seconds.push_back(SecondsSince(grow_start));
    // Let the workers finish the last tasks and free their work items.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::malloc_trim(0);
    resident.push_back(ResidentBytes());

    // One request at a time: each is released once the next is delivered,
    // when its worker has certainly marked it finished (a release before
    // that would leave it listed until a purge).
    auto round = [&] {
      size_t done = 0;
      uint32_t previous = 0;
      const auto start = Clock::now();
      while (done < 5 ||
             (SecondsSince(start) < options.RoundSeconds() && done < 20000)) {
        const uint64_t next = deliveries.count() + 1;
        deliveries.Arm(next);
        engine.Exec(request, cookie);
        deliveries.WaitFor(next, kDeliveryTimeout);
        if (previous != 0 && engine.app.ReleaseReq(previous) != bek::S_OK) {
          Fail("ReleaseReq found no task");
        }
        previous = cookie++;
        ++done;
      }
      if (engine.app.ReleaseReq(previous) != bek::S_OK) {
        Fail("ReleaseReq found no task");
      }
      return SecondsSince(start) / static_cast<double>(done);
    };
    round();  // warm-up
    std::vector<double> rounds;
    for (int r = 0; r < options.rounds; ++r) rounds.push_back(round());
    per_request.push_back(Median(rounds));
    spread.emplace_back(*std::min_element(rounds.begin(), rounds.end()),
                        *std::max_element(rounds.begin(), rounds.end()));
  }

  std::printf(
      "\nExecReq + delivery + ReleaseReq per request (queued cmd 8, no I/O, "
      "one sink), with N finished tasks listed\n");
  std::printf("  %-10s %12s %23s %10s %12s\n", "N", "per request",
              "rounds (min-max)", "vs N=10", "listing N");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string range =
        FormatTime(spread[i].first) + "-" + FormatTime(spread[i].second);
    std::printf("  %-10zu %12s %23s %10.2f %12s\n", sizes[i],
                FormatTime(per_request[i]).c_str(), range.c_str(),
                per_request[i] / per_request[0],
                FormatTime(grow_seconds[i]).c_str());
  }
  std::printf("  goal: N=%zu no more than 1.5x N=10%s\n", sizes.back(),
              UnexpectedNote(deliveries).c_str());

  const size_t last = sizes.size() - 1;
  const double grown = static_cast<double>(resident[last]) -
                       static_cast<double>(resident[last - 1]);
  std::printf(
      "\nResident memory per listed finished task: %.0f B (RSS %.1f MB at "
      "N=%zu, %.1f MB at N=%zu, after malloc_trim)\n",
      grown / static_cast<double>(sizes[last] - sizes[last - 1]),
      static_cast<double>(resident[last - 1]) / 1e6, sizes[last - 1],
      static_cast<double>(resident[last]) / 1e6, sizes[last]);
  std::fflush(stdout);
}

// Holds the engine's workers: every delivery of a gate request (a cookie
// from kGateCookie up) waits in OnResult until the gate opens. Registered
// before the counting sinks, so that these see a gate result only after it.
class GateSink final : public IBEKNotify2 {
 public:
  static constexpr uint32_t kGateCookie = 0xF0000000;

  void OnResult(int32_t, uint32_t cookie, int32_t, unsigned char*,
                int32_t&) override {
    if (cookie < kGateCookie) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  // Waits until `workers` deliveries are held.
  void WaitHeld(int workers) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kDeliveryTimeout,
                           [&] { return held_ >= workers; })) {
      Fail("the workers never reached the gate");
    }
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = true;
};

// The workers' share of a queued request, from the queue to the last sink's
// delivery (dispatch, delivery, marking finished), with 1, 10 and 100 sinks
// registered. Both workers are held at a gate while a batch is queued, so
// that ExecReq on the host thread does not set the pace; the clock runs from
// opening the gate to the last delivery. The sink counts alternate round by
// round.
void SinkCost(const Options& options) {
  constexpr int kWorkers = 2;
  const std::vector<size_t> counts = {1, 10, 100};
  Deliveries deliveries(bek::Ok);
  std::vector<OneOfManySinks> sinks(counts.back(),
                                    OneOfManySinks(&deliveries));
  GateSink gate;
  // Pinned as in measure 1 (no server here): the engine's threads on two
  // CPUs, the calling thread on one more. Left to the scheduler, the two
  // workers sometimes shared a CPU for a whole run, and a figure moved by
  // two or three times between runs of one build.
  const CpuPlan cpus(options.pin, 2, true);
  cpus.ForClients();
  Engine engine;
  cpus.ForCaller();
  engine.AddSink(&gate);
  std::vector<uint32_t> registered;  // counting sinks' cookies, in order
  auto use_sinks = [&](size_t count) {
    while (registered.size() < count) {
      registered.push_back(engine.AddSink(&sinks[registered.size()]));
    }
    while (registered.size() > count) {
      engine.app.RemoveNotifyInProc(registered.back());
      registered.pop_back();
    }
    // Sinks are called in the order they were added: the last one counts.
    for (size_t i = 0; i < sinks.size(); ++i) {
      sinks[i].SetCounting(i + 1 == count);
    }
  };
  const std::string& request = QueuedNoIoRequest();
  size_t batch = 2000;  // until calibrated below
  uint32_t cookie = 1;
  uint32_t gate_cookie = GateSink::kGateCookie;
  auto round = [&](size_t count) {
    use_sinks(count);
    const uint64_t total = deliveries.count() + batch + kWorkers;
    gate.Close();
    for (int i = 0; i < kWorkers; ++i) engine.Exec(request, gate_cookie + i);
    gate.WaitHeld(kWorkers);
    for (size_t i = 0; i < batch; ++i) engine.Exec(request, cookie + i);
    deliveries.Arm(total);
    const auto start = Clock::now();
    gate.Open();
    deliveries.WaitFor(total, kDeliveryTimeout);
    const double seconds = SecondsSince(start);
    for (int i = 0; i < kWorkers; ++i) engine.app.ReleaseReq(gate_cookie + i);
    for (size_t i = 0; i < batch; ++i) engine.app.ReleaseReq(cookie + i);
    gate_cookie += kWorkers;
    cookie += static_cast<uint32_t>(batch);
    return seconds / static_cast<double>(batch);
  };
  // Warm-up; the first round also sizes the batch so that a round with one
  // sink takes about a round's time.
  const double per_request = round(counts.front());
  batch = std::clamp<size_t>(
      static_cast<size_t>(options.RoundSeconds() / per_request), 200, 100000);
  for (size_t count : counts) round(count);
  std::vector<std::vector<double>> rounds(counts.size());
  for (int r = 0; r < options.rounds; ++r) {
    for (size_t i = 0; i < counts.size(); ++i) {
      rounds[i].push_back(round(counts[i]));
    }
  }
  std::printf(
      "\nDelivery cost: queued cmd 8, from the queue to the last sink (both "
      "workers), batches of %zu, per request; %s\n",
      batch, cpus.Note().c_str());
  std::printf("  %-6s %12s %10s %14s\n", "sinks", "per request", "vs 1 sink",
              "per extra sink");
  const double one = Median(rounds[0]);
  for (size_t i = 0; i < counts.size(); ++i) {
    const double median = Median(rounds[i]);
    const std::string extra =
        counts[i] > 1
            ? FormatTime((median - one) / static_cast<double>(counts[i] - 1))
            : "-";
    std::printf("  %-6zu %12s %10.2f %14s\n", counts[i],
                FormatTime(median).c_str(), median / one, extra.c_str());
  }
  if (deliveries.unexpected() != 0) {
    std::printf("  %s\n", UnexpectedNote(deliveries).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto run_start = Clock::now();
  const Options options = ParseOptions(argc, argv);
  // Loopback only: no proxy named in the environment may carry a request.
  ::setenv("no_proxy", "*", 1);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    Fail("curl_global_init failed");
  }

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  const std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  std::printf(
      "BEKObj overhead, side by side: %s mode, %d alternating rounds per "
      "side, medians\n%s, %u cores, load average %.1f\n",
      options.quick ? "quick" : "full", options.rounds, when,
      std::thread::hardware_concurrency(), load[0]);

  const bool any_ratio = options.Wants("1") || options.Wants("2") ||
                         options.Wants("3") || options.Wants("4") ||
                         options.Wants("5");
  if (any_ratio) {
    std::printf("\n%-2s %-54s %11s %11s %6s  %-9s  %-7s %s\n", "#", "measure",
                "engine", "reference", "ratio", "rounds", "goal", "note");
  }
  if (options.Wants("1")) PrintRow(QueuedThroughput(options));
  if (options.Wants("2")) PrintRow(CheckAccountRoundTrip(options));
  if (options.calibrate) Calibration(options);
  if (options.Wants("3")) PrintRow(CachedQuery(options));
  if (options.Wants("4")) PrintRow(NoticeParse(options));
  if (options.Wants("5")) PrintRow(SlowServer(options));
  if (options.Wants("growth")) CostGrowth(options);
  if (options.Wants("sinks")) SinkCost(options);
  std::printf("\nrun time %s\n", FormatTime(SecondsSince(run_start)).c_str());
  return 0;
}
