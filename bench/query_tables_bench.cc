// The cost of a fully cached 10-field table query through GetData, beside a
// command 8 (no server call, no cache) through GetData as the floor; and the
// query's own work alone (commands::QueryTables on a filled cache, no request
// parse, no dispatch), which is what the difference of the two is made of
// apart from parsing the three parameters more.
#include <bekobj/bekobj.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/command_context.h"
#include "commands/query_cache_key.h"
#include "commands/query_tables.h"
#include "commands/tdf_cache_mgr.h"
#include "support/request_xml.h"
#include "support/test_http_server.h"

namespace {

using bek::testing::RequestXml;
using bek::testing::ScriptedResponse;
using bek::testing::TestHttpServer;

// Builds a response body for the given fields: a 16-byte header, then one 60-byte record per
// field, so ten fields give 616 bytes. The field count is stored in one byte, which limits a list
// to 255 names.
std::string Query2Body(const std::vector<std::string>& fields) {
  // Appends the value low byte first whatever the host's byte order, so 48 becomes 30 00 00 00 in
  // hex.
  auto le32 = [](std::string& out, int32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string body = "0000";
  le32(body, 20991231);
  // The two bytes are 0x0937 low byte first, which is 2359 in decimal. The explicit length of 2
  // fixes how many bytes are taken.
  body += std::string("\x37\x09", 2);  // 23:59
  body.push_back(char(fields.size()));
  body.push_back('\0');
  body += "....";
  for (const auto& f : fields) {
    std::string record = f;
    // Names take exactly four bytes: "F0" gains two zero bytes, and a longer name would be cut.
    record.resize(4, '\0');
    record += "....";
    const std::string data(48, 'x');
    le32(record, int32_t(data.size()));
    body += record + data;
  }
  return body;
}

// Returns the total bytes received over all iterations. The caller must have run BEKInitData, and
// BEKConnect too if the request needs the server.
int64_t RunGetData(benchmark::State& state, const std::string& request) {
  CApplication2 app;
  int64_t bytes = 0;
  for (auto _ : state) {
    int32_t result = -1;
    // Reset on every pass, so a call that yields no buffer adds nothing and no earlier buffer is
    // freed twice.
    unsigned char* data = nullptr;
    int32_t length = 0;
    app.GetData(request, &result, &data, length);
    if (data != nullptr) {
      bytes += length;
      // Each buffer is released inside the loop, so the cost of freeing is part of the measured
      // time.
      BEKFreeData(data);
    }
    benchmark::DoNotOptimize(result);
  }
  return bytes;
}

void BM_CachedTenFieldQuery(benchmark::State& state) {
  TestHttpServer server;
  const std::vector<std::string> fields = {"F0", "F1", "F2", "F3", "F4",
                                           "F5", "F6", "F7", "F8", "F9"};
  server.SetDefault(ScriptedResponse::Ok(Query2Body(fields)));
  BEKInitData();
  BEKConnect(server.HostPort().c_str(), "vd");
  const std::string request =
      RequestXml(3, {"S", "B", "A1", "F0,F1,F2,F3,F4,F5,F6,F7,F8,F9", "0"});
  // Warming happens before the timed loop and through a different object than the one RunGetData
  // creates, so the measurement relies on the cache outliving a single CApplication2.
  CApplication2 warm;
  int32_t result = -1;
  unsigned char* data = nullptr;
  int32_t length = 0;
  warm.GetData(request, &result, &data, length);  // Fills the cache.
  BEKFreeData(data);
  state.SetBytesProcessed(RunGetData(state, request));
  // Includes the warming call. A count that grows with the iterations would show that the timed
  // queries were not served from the cache.
  state.counters["server_requests"] = double(server.RequestCount());
  BEKFiniData();
}
BENCHMARK(BM_CachedTenFieldQuery);

void BM_AllowedAccountUpdateFloor(benchmark::State& state) {
  BEKInitData();
  // No BEKConnect is needed because this command makes no server call. The byte total is dropped,
  // so only time is reported.
  RunGetData(state, RequestXml(8, {"A1", "1"}));
  BEKFiniData();
}
BENCHMARK(BM_AllowedAccountUpdateFloor);

class AllowEveryAccount : public bek::IAllowedAccounts {
 public:
  bool IsAccountAllowed(const std::string&) const override { return true; }
  void SetAccountAllowed(const std::string&, bool) override {}
};

class FixedClock : public bek::IServerClock {
 public:
  // A constant time keeps cached entries from ageing between iterations.
  int64_t ServerTimeNow() const override { return 1700000000; }
};

// commands::QueryTables alone, with every field cached: what the table query
// adds to a request once it is parsed.
void BM_CachedTenFieldQueryTablesOnly(benchmark::State& state) {
  const std::vector<std::string> fields = {"F0", "F1", "F2", "F3", "F4",
                                           "F5", "F6", "F7", "F8", "F9"};
  FixedClock clock;
  bek::CTDFCacheMgr cache(clock);
  cache.SetCapacity(bek::kCacheCapacity);
  const std::string body = Query2Body(fields);
  // The key parts must equal the first three entries of params below, or the query would not find
  // this table.
  auto table = cache.Create(bek::QueryCacheKey("S0001", "B0002", "A1"));
  table->SetHeader(reinterpret_cast<const unsigned char*>(body.data()),
                   body.size());
  // Skips the header: 4 + 4 + 2 + 1 + 1 + 4 bytes.
  size_t at = 16;
  for (const std::string& field : fields) {
    // A 12-byte record head (name, filler, length) plus 48 data bytes, matching Query2Body. The
    // first block covers offsets 16 to 75 and the second starts at 76.
    const size_t size = 12 + 48;
    auto block = std::make_shared<const std::vector<uint8_t>>(
        body.begin() + static_cast<std::ptrdiff_t>(at),
        body.begin() + static_cast<std::ptrdiff_t>(at + size));
    table->Put(field, block, static_cast<int32_t>(size));
    at += size;
  }
  // Gives up this function's hold on the table before timing starts.
  table.reset();
  const bek::ServiceSettings settings{"127.0.0.1:1", "vd"};
  AllowEveryAccount accounts;
  const bek::CommandContext context{settings, nullptr, accounts};
  const bek::CommandParams params = {"S0001", "B0002", "A1",
                                     "F0,F1,F2,F3,F4,F5,F6,F7,F8,F9", "0"};
  int64_t bytes = 0;
  for (auto _ : state) {
    bek::CommandResult result =
        bek::commands::QueryTables(context, &cache, params);
    bytes += result.block.length();
    benchmark::DoNotOptimize(result.code);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CachedTenFieldQueryTablesOnly);

}  // namespace

BENCHMARK_MAIN();
