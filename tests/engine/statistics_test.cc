// BEKGetStatistics through the exported surface, against the loopback
// server: what the counters say after a known mix of requests, the live
// figures while the server holds its answers, the cache, the buffer rules,
// and snapshots taken while host threads work. Counters are process-wide and
// grow over the tests of this program, so each test compares a snapshot
// after its work with one before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bekobj/bekobj.h"
#include "commands/tdf_cache_mgr.h"
#include "engine/bek_obj_app.h"
#include "request/bek_mgr.h"
#include "support/engine_fixture.h"
#include "support/wait.h"
#include "tools/bek_cli_json.h"

namespace bek {
namespace {

using cli::testing::Json;
using cli::testing::JsonReader;
using testing::EngineTest;
using testing::Gate;
using testing::RecordedRequest;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::WaitUntil;

std::string StatsText() {
  const int length = BEKGetStatistics(nullptr, 0);
  EXPECT_GT(length, 0);
  // Room for what more requests may add between the two calls.
  std::string text(static_cast<size_t>(length) + 4096, '\0');
  const int again =
      BEKGetStatistics(text.data(), static_cast<int>(text.size()));
  EXPECT_LT(again, static_cast<int>(text.size()));
  text.resize(std::strlen(text.c_str()));
  EXPECT_EQ(static_cast<int>(text.size()), again);
  return text;
}

Json Parse(const std::string& text) {
  Json json;
  EXPECT_TRUE(JsonReader(text).ReadDocument(&json)) << text;
  return json;
}

Json Stats() { return Parse(StatsText()); }

// The number at `path`; 0 when a member is missing (command "0" appears only
// once it counted something).
double At(const Json& json, std::initializer_list<std::string_view> path) {
  const Json* at = &json;
  for (std::string_view key : path) {
    at = at->Get(key);
    if (at == nullptr) return 0;
  }
  EXPECT_EQ(at->type, Json::Type::kNumber);
  return at->number;
}

// One record as the query2 page sends it.
void PutLE32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string Record(const std::string& field, const std::string& data) {
  std::string r = field.substr(0, 4);
  r.resize(4, '\0');
  r += "xtra";
  PutLE32(r, static_cast<int32_t>(data.size()));
  return r + data;
}
// A query2 body with a far-future expiry.
std::string Query2Body(const std::vector<std::string>& records) {
  std::string body = "0000";
  PutLE32(body, 20991231);
  body.push_back(static_cast<char>(2359 & 0xFF));
  body.push_back(static_cast<char>(2359 >> 8));
  body.push_back(static_cast<char>(records.size()));
  body.push_back('\0');
  body += "????";
  for (const auto& r : records) body += r;
  return body;
}

class StatisticsTest : public EngineTest {
 protected:
  static size_t LinesEndingWith(const std::string& tail) {
    size_t count = 0;
    for (const std::string& line : LogLines(tail)) {
      if (line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        ++count;
      }
    }
    return count;
  }
};

TEST_F(StatisticsTest, CountsRequestsAndResultsOfAKnownMix) {
  server_.SetHandler([](const RecordedRequest& r) {
    if (r.target.find("openpage.aspx") != std::string::npos) {
      return ScriptedResponse::Status(500);
    }
    return ScriptedResponse::Ok("fine");
  });
  struct LogCase {
    std::string tail;
    size_t more;
  } logs[] = {
      {"Request refused: wrong parameter count 4, expected 5 cmd=1", 1},
      {"Request refused: not XML", 1},
      {"Request refused: not XML cookie=503", 1},
      {"Request refused: account not allowed cmd=1", 1},
      {"Request refused: no operation for this command cmd=42 cookie=504", 1},
      {"kpid=K cmd=1", 1},
      {"salesauth.aspx?bid=B&sid=S cmd=10 cookie=501", 1},
      {"salesauth.aspx?bid=B&sid=S cmd=10 cookie=502", 1},
      {"kpid=K cmd=9", 1},
  };
  std::vector<size_t> lines_before;
  for (const LogCase& c : logs) lines_before.push_back(LinesEndingWith(c.tail));
  const Json before = Stats();

  EXPECT_EQ(Get(RequestXml(1, {"S", "B", "A", "s3cr3t", "K"})).result, Ok);
  EXPECT_EQ(Get(RequestXml(1, {"S", "B", "A", "s3cr3t"})).result,
            BadParameters);
  EXPECT_EQ(Get("<Request Cmd=\"1\"><P0>s3cr3t").facade, S_FALSE);
  EXPECT_EQ(Get(RequestXml(9, {"S", "B", "A", "3", "K"})).result, HttpError);
  EXPECT_EQ(Exec(RequestXml(10, {"S", "B"}), 501), S_OK);
  EXPECT_EQ(Exec(RequestXml(10, {"S", "B"}), 502), S_OK);
  EXPECT_EQ(Exec("<Request Cmd=\"10\"><P0>s3cr3t", 503), S_FALSE);
  EXPECT_EQ(Get(RequestXml(8, {"A9", "1"})).result, Ok);
  EXPECT_EQ(Get(RequestXml(1, {"S", "B", "A", "s3cr3t", "K"})).result,
            AccountDenied);
  EXPECT_EQ(Exec(RequestXml(42, {}), 504), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(3));
  const Json after = Stats();

  struct Case {
    std::initializer_list<std::string_view> path;
    double more;
  } cases[] = {
      {{"requests", "queued"}, 3},
      {{"requests", "synchronous"}, 6},
      {{"results", "0"}, 4},
      {{"results", "1"}, 0},
      {{"results", "2"}, 1},
      {{"results", "3"}, 1},
      {{"results", "4"}, 0},
      {{"results", "5"}, 1},
      {{"results", "9"}, 1},
      {{"commands", "1", "count"}, 3},
      {{"commands", "1", "results", "0"}, 1},
      {{"commands", "1", "results", "2"}, 1},
      {{"commands", "1", "results", "9"}, 1},
      {{"commands", "1", "latency_ms", "count"}, 1},
      {{"commands", "8", "count"}, 1},
      {{"commands", "8", "latency_ms", "count"}, 0},
      {{"commands", "9", "count"}, 1},
      {{"commands", "9", "results", "3"}, 1},
      {{"commands", "9", "latency_ms", "count"}, 1},
      {{"commands", "10", "count"}, 2},
      {{"commands", "10", "results", "0"}, 2},
      {{"commands", "10", "latency_ms", "count"}, 2},
      {{"commands", "0", "count"}, 1},
      {{"commands", "0", "results", "5"}, 1},
      {{"commands", "0", "latency_ms", "count"}, 0},
      {{"cache", "hits"}, 0},
      {{"cache", "misses"}, 0},
  };
  for (const Case& c : cases) {
    std::string name;
    for (std::string_view key : c.path) name += std::string(key) + ".";
    SCOPED_TRACE(name);
    EXPECT_EQ(At(after, c.path) - At(before, c.path), c.more);
  }

  // One line per refusal, naming the request; no line quotes a request.
  for (size_t i = 0; i < std::size(logs); ++i) {
    SCOPED_TRACE(logs[i].tail);
    EXPECT_EQ(LinesEndingWith(logs[i].tail), lines_before[i] + logs[i].more);
  }
  EXPECT_TRUE(LogLines("s3cr3t").empty());
  const auto failed = LogLines("Request failed: ");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.back().find(" cmd=9"), std::string::npos) << failed.back();
}

TEST_F(StatisticsTest, LatencyLiesWithinTheBoundsOfADelayedServer) {
  constexpr auto kDelay = std::chrono::milliseconds(250);
  server_.SetDefault(ScriptedResponse::Ok("late").Delay(kDelay));
  const Json before = Stats();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, Ok);
  }
  const Json after = Stats();
  const auto more = [&](std::string_view key) {
    return At(after, {"commands", "10", "latency_ms", "buckets", key}) -
           At(before, {"commands", "10", "latency_ms", "buckets", key});
  };
  EXPECT_EQ(more("+Inf"), 3);
  // None answered within 200 ms; all within 5 s.
  EXPECT_EQ(more("200"), 0);
  EXPECT_EQ(more("5000"), 3);
  EXPECT_GE(At(after, {"commands", "10", "latency_ms", "sum"}) -
                At(before, {"commands", "10", "latency_ms", "sum"}),
            3 * 250.0);
  EXPECT_GE(At(after, {"commands", "10", "latency_ms", "max"}), 250.0);
  EXPECT_GE(At(after, {"commands", "10", "latency_ms", "p99"}), 250.0);
}

TEST_F(StatisticsTest, LiveFiguresWhileTheServerHoldsItsAnswers) {
  auto gate = std::make_shared<Gate>();
  server_.SetDefault(ScriptedResponse::Ok("held").HoldUntil(gate));
  const std::vector<uint32_t> cookies = {601, 602, 603, 604, 605};
  for (uint32_t cookie : cookies) {
    ASSERT_EQ(Exec(RequestXml(10, {"S", "B"}), cookie), S_OK);
  }
  // Two workers, each in an exchange the server holds; the rest queued.
  EXPECT_TRUE(WaitUntil([] {
    const Json now = Stats();
    return At(now, {"in_flight"}) == 2 && At(now, {"queue_depth"}) == 3;
  })) << StatsText();
  // A host thread in GetData is in flight beside them.
  std::thread host([this] { Get(RequestXml(10, {"S", "B"})); });
  EXPECT_TRUE(WaitUntil([] { return At(Stats(), {"in_flight"}) == 3; }))
      << StatsText();
  const Json held = Stats();
  EXPECT_EQ(At(held, {"listed_tasks"}), 5);
  EXPECT_EQ(At(held, {"queue_depth"}), 3);
  gate->Open();
  host.join();
  ASSERT_TRUE(sink_.WaitForResults(cookies.size()));
  EXPECT_TRUE(WaitUntil([] {
    const Json now = Stats();
    return At(now, {"in_flight"}) == 0 && At(now, {"queue_depth"}) == 0;
  })) << StatsText();
  // Finished tasks stay listed until the client lets go of them.
  EXPECT_EQ(At(Stats(), {"listed_tasks"}), 5);
  for (uint32_t cookie : cookies) EXPECT_EQ(app_.ReleaseReq(cookie), S_OK);
  // A task released between its delivery and the end of its work waits for
  // the purge; one tick, driven here, takes it.
  theApp().RequestMgr()->OnTimer();
  EXPECT_EQ(At(Stats(), {"listed_tasks"}), 0);
}

TEST_F(StatisticsTest, CountsCacheHitsMissesAndEvictions) {
  server_.SetDefault(ScriptedResponse::Ok(
      Query2Body({Record("a", "alpha"), Record("b", "beta")})));
  const Json before = Stats();
  const auto query = [this](const std::string& account,
                            const std::string& fields,
                            const std::string& refresh) {
    return Get(RequestXml(3, {"S", "B", account, fields, refresh})).result;
  };
  struct Step {
    const char* what;
    std::string account, fields, refresh;
    double hits, misses, tables, evictions;
  } steps[] = {
      {"first query", "A1", "a,b", "0", 0, 1, 1, 0},
      {"same fields again", "A1", "a,b", "0", 1, 1, 1, 0},
      {"one cached field", "A1", "a", "0", 2, 1, 1, 0},
      {"a field not held", "A1", "a,c", "0", 2, 2, 1, 0},
      {"refresh", "A1", "a", "1", 2, 3, 1, 0},
      {"another account", "A2", "a", "0", 2, 4, 2, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(query(step.account, step.fields, step.refresh), Ok);
    const Json now = Stats();
    EXPECT_EQ(At(now, {"cache", "hits"}) - At(before, {"cache", "hits"}),
              step.hits);
    EXPECT_EQ(At(now, {"cache", "misses"}) - At(before, {"cache", "misses"}),
              step.misses);
    EXPECT_EQ(At(now, {"cache", "tables"}), step.tables);
    EXPECT_EQ(
        At(now, {"cache", "evictions"}) - At(before, {"cache", "evictions"}),
        step.evictions);
  }
  // A hit is no exchange: only the misses reached the server.
  EXPECT_EQ(server_.RequestCount(), 4u);
  const Json queried = Stats();
  EXPECT_EQ(At(queried, {"commands", "3", "count"}) -
                At(before, {"commands", "3", "count"}),
            6);
  EXPECT_EQ(At(queried, {"commands", "3", "latency_ms", "count"}) -
                At(before, {"commands", "3", "latency_ms", "count"}),
            4);

  // Down to one table: the least recently used goes.
  theApp().CacheMgr()->SetCapacity(1);
  const Json evicted = Stats();
  EXPECT_EQ(At(evicted, {"cache", "tables"}), 1);
  EXPECT_EQ(
      At(evicted, {"cache", "evictions"}) - At(before, {"cache", "evictions"}),
      1);
}

TEST_F(StatisticsTest, FollowsTheBufferRulesOfTheLogDirectory) {
  const std::string full = StatsText();
  const int length = static_cast<int>(full.size());
  struct Case {
    const char* what;
    bool null_buffer;
    int size;
    std::string expected;  // the buffer's text afterwards
  } cases[] = {
      {"null buffer", true, 100, ""},
      {"size 0", false, 0, "untouched"},
      {"negative size", false, -5, "untouched"},
      {"room for the zero only", false, 1, ""},
      {"cut", false, 11, full.substr(0, 10)},
      {"one short", false, length, full.substr(0, full.size() - 1)},
      {"exact", false, length + 1, full},
      {"ample", false, length + 100, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buffer(static_cast<size_t>(length) + 200, 'x');
    std::strcpy(buffer.data(), "untouched");
    EXPECT_EQ(BEKGetStatistics(c.null_buffer ? nullptr : buffer.data(), c.size),
              length);
    if (!c.null_buffer) {
      EXPECT_EQ(std::string(buffer.data()), c.expected);
    }
    // Nothing is written past the room given ("untouched" fills ten bytes).
    if (!c.null_buffer && c.size >= 10) {
      EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'x');
    }
  }
}

TEST_F(StatisticsTest, KeepsCountersAndClearsLiveFiguresAfterFiniData) {
  server_.SetDefault(ScriptedResponse::Ok("fine"));
  ASSERT_EQ(Exec(RequestXml(10, {"S", "B"}), 700), S_OK);
  ASSERT_TRUE(sink_.WaitForResults(1));
  const Json running = Stats();
  EXPECT_EQ(At(running, {"listed_tasks"}), 1);
  BEKFiniData();
  const Json stopped = Stats();
  for (const char* live :
       {"queue_depth", "in_flight", "listed_tasks", "async_queries"}) {
    SCOPED_TRACE(live);
    EXPECT_EQ(At(stopped, {live}), 0);
  }
  EXPECT_EQ(At(stopped, {"cache", "tables"}), 0);
  EXPECT_EQ(At(stopped, {"requests", "queued"}),
            At(running, {"requests", "queued"}));
  EXPECT_EQ(At(stopped, {"commands", "10", "results", "0"}),
            At(running, {"commands", "10", "results", "0"}));
  // No connection, no record of the back-end.
  const Json* state = stopped.Get("backend")->Get("state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->text, "unknown");
}

TEST_F(StatisticsTest, BackendIsDownAfterARefusedConnectionAndUpAfterAnAnswer) {
  const auto backend = [] {
    const Json now = Stats();
    const Json* state = now.Get("backend")->Get("state");
    return std::make_pair(state != nullptr ? state->text : "(none)",
                          At(now, {"backend", "consecutive_failures"}));
  };
  testing::RefusingPort refusing;
  ASSERT_EQ(BEKConnect(refusing.HostPort().c_str(), kVirtualDir), 1);
  EXPECT_EQ(backend().first, "unknown");
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, NoResponse);
  EXPECT_EQ(backend(), std::make_pair(std::string("down"), 1.0));

  server_.SetDefault(ScriptedResponse::Ok("back"));
  ASSERT_EQ(BEKConnect(server_.HostPort().c_str(), kVirtualDir), 1);
  EXPECT_EQ(Get(RequestXml(10, {"S", "B"})).result, Ok);
  EXPECT_EQ(backend(), std::make_pair(std::string("up"), 0.0));
  BEKFiniData();
  EXPECT_EQ(backend().first, "unknown");
}

TEST_F(StatisticsTest, HasEveryPinnedKey) {
  const Json now = Stats();
  for (const char* key :
       {"requests", "results", "commands", "queue_depth", "in_flight",
        "listed_tasks", "async_queries", "cache", "backend"}) {
    EXPECT_NE(now.Get(key), nullptr) << key;
  }
  for (const char* key : {"queued", "synchronous"}) {
    EXPECT_NE(now.Get("requests")->Get(key), nullptr) << key;
  }
  for (const char* key : {"tables", "hits", "misses", "evictions"}) {
    EXPECT_NE(now.Get("cache")->Get(key), nullptr) << key;
  }
  for (const char* key : {"state", "consecutive_failures"}) {
    EXPECT_NE(now.Get("backend")->Get(key), nullptr) << key;
  }
  for (int cmd = 1; cmd <= 10; ++cmd) {
    SCOPED_TRACE(cmd);
    const Json* command = now.Get("commands")->Get(std::to_string(cmd));
    ASSERT_NE(command, nullptr);
    EXPECT_NE(command->Get("count"), nullptr);
    for (const char* key : {"p50", "p95", "p99", "max"}) {
      EXPECT_NE(command->Get("latency_ms")->Get(key), nullptr) << key;
    }
  }
  for (const char* code : {"0", "1", "2", "3", "4", "5", "9"}) {
    EXPECT_NE(now.Get("results")->Get(code), nullptr) << code;
  }
}

// Every counter of `json` by its path (the live figures and the percentiles
// are left out: they may go down).
void Counters(const Json& json, const std::string& path,
              std::map<std::string, double>& out) {
  if (json.type == Json::Type::kNumber) {
    out[path] = json.number;
    return;
  }
  for (const auto& member : json.members) {
    const std::string& name = member.name;
    if (name == "queue_depth" || name == "in_flight" ||
        name == "listed_tasks" || name == "async_queries" || name == "tables" ||
        name == "p50" || name == "p95" || name == "p99" ||
        name == "consecutive_failures" || name == "backend") {
      continue;
    }
    Counters(member.value, path + "/" + name, out);
  }
}

TEST_F(StatisticsTest, SnapshotsDuringWorkAreWholeAndNeverGoBack) {
  server_.SetDefault(ScriptedResponse::Ok("fine"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([this, t, &stop] {
      uint32_t cookie = 10000 + static_cast<uint32_t>(t) * 100000;
      while (!stop.load()) {
        Get(RequestXml(10, {"S", "B"}));
        app_.ExecReq(t % 2 == 0 ? RequestXml(10, {"S", "B"})
                                : RequestXml(1, {"S", "B", "A", "p", "K"}),
                     ++cookie);
        app_.ReleaseReq(cookie - 1);
      }
    });
  }
  std::map<std::string, double> last;
  std::vector<char> buffer(1 << 16);
  for (int i = 0; i < 1000; ++i) {
    const int length =
        BEKGetStatistics(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_LT(length, static_cast<int>(buffer.size()));
    ASSERT_EQ(std::strlen(buffer.data()), static_cast<size_t>(length));
    Json json;
    ASSERT_TRUE(
        JsonReader(std::string_view(buffer.data(), length)).ReadDocument(&json))
        << buffer.data();
    std::map<std::string, double> now;
    Counters(json, "", now);
    for (const auto& [path, value] : last) {
      ASSERT_GE(now[path], value) << path << " went back in snapshot " << i;
    }
    last = std::move(now);
  }
  stop.store(true);
  for (std::thread& host : hosts) host.join();
  EXPECT_GT(last["/requests/synchronous"], 0);
  EXPECT_GT(last["/requests/queued"], 0);
}

}  // namespace
}  // namespace bek
