// Command 3 end to end: the result cache in front of the query2 page.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/split_text.h"
#include "base/url_encode.h"
#include "commands/tdf_cache.h"
#include "commands/tdf_cache_mgr.h"
#include "engine/bek_obj_app.h"
#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"
#include "support/engine_fixture.h"

namespace bek {
namespace {

using testing::EngineTest;
using testing::RecordedRequest;
using testing::RefusingPort;
using testing::RequestXml;
using testing::ScriptedResponse;
using testing::SyncResult;

void PutLE32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutLE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
int32_t GetLE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}
uint16_t GetLE16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8));
}

// One record as the server sends it and the cache keeps it.
std::string Record(const std::string& field, const std::string& data) {
  std::string r = field.substr(0, 4);
  r.resize(4, '\0');
  r += "xtra";  // Bytes 4..7 are not interpreted.
  PutLE32(r, static_cast<int32_t>(data.size()));
  return r + data;
}

// A query2 body: a far-future expiry unless told otherwise.
std::string Query2Body(const std::string& status,
                       const std::vector<std::string>& records,
                       int32_t date = 20991231, uint16_t time = 2359) {
  std::string body = status;
  PutLE32(body, date);
  PutLE16(body, time);
  PutLE16(body, static_cast<uint16_t>(records.size()));
  body += "????";
  for (const auto& r : records) body += r;
  return body;
}

std::string QueryValue(const std::string& target, const std::string& key) {
  const std::string needle = key + "=";
  size_t pos = target.find('?');
  while (pos != std::string::npos) {
    ++pos;
    if (target.compare(pos, needle.size(), needle) == 0) {
      const size_t end = target.find('&', pos);
      return target.substr(pos + needle.size(),
                           end == std::string::npos
                               ? std::string::npos
                               : end - pos - needle.size());
    }
    pos = target.find('&', pos);
  }
  return "";
}

std::string Query(const std::string& fields, const std::string& refresh = "0",
                  const std::string& account = "A1") {
  return RequestXml(3, {"S", "B", account, fields, refresh});
}

// The decoded result block.
struct Result {
  std::string status;
  int32_t date = 0;
  uint16_t time = 0;
  uint16_t pieces = 0;
  int32_t total = 0;
  std::string records;
};

Result Decode(const SyncResult& r) {
  Result out;
  EXPECT_TRUE(r.has_data);
  EXPECT_GE(r.length, 16);
  if (r.length < 16) return out;
  out.status = r.data.substr(0, 4);
  out.date = GetLE32(r.data, 4);
  out.time = GetLE16(r.data, 8);
  out.pieces = GetLE16(r.data, 10);
  out.total = GetLE32(r.data, 12);
  out.records = r.data.substr(16);
  EXPECT_EQ(r.length, out.total + 16);
  return out;
}

class QueryTablesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The server answers every field it is asked for with "<field>-data".
    server_.SetHandler([](const RecordedRequest& request) {
      std::vector<std::string> fields;
      SplitText(QueryValue(request.target, "FID"), ',', fields);
      std::vector<std::string> records;
      for (const auto& f : fields) records.push_back(Record(f, f + "-data"));
      return ScriptedResponse::Ok(Query2Body("0000", records));
    });
  }
};

TEST_F(QueryTablesTest, FetchesMissingFieldsOnceAndServesThemFromTheCache) {
  const std::string body =
      Query2Body("0000", {Record("a", "alpha"), Record("b", "beta!")});
  server_.Enqueue(ScriptedResponse::Ok(body));
  SyncResult first = Get(Query("a,b"));
  ASSERT_EQ(first.result, Ok);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].target,
            Target("query2.aspx?SID=S&BID=B&AID=A1&FID=a,b"));
  Result r = Decode(first);
  EXPECT_EQ(first.data.substr(0, 10), body.substr(0, 10));
  EXPECT_EQ(r.pieces, 2);
  EXPECT_EQ(r.records, Record("a", "alpha") + Record("b", "beta!"));

  // Again: nothing asked, the same bytes.
  SyncResult second = Get(Query("a,b"));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(second.data, first.data);
  // A field list with empty pieces is the same list.
  EXPECT_EQ(Get(Query(",a,,b,")).data, first.data);
  EXPECT_EQ(server_.RequestCount(), 1u);

  // Refresh: both asked again and replaced.
  SyncResult refreshed = Get(Query("a,b", "1"));
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(QueryValue(server_.Requests()[1].target, "FID"), "a,b");
  EXPECT_EQ(Decode(refreshed).records,
            Record("a", "a-data") + Record("b", "b-data"));
  EXPECT_EQ(Decode(Get(Query("b,a"))).records,
            Record("b", "b-data") + Record("a", "a-data"));
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(QueryTablesTest, FetchedRecordsComeInTheServersOrder) {
  const std::string body = Query2Body(
      "0000",
      {Record("b", "second"), Record("zz", "unasked"), Record("a", "first")});
  server_.Enqueue(ScriptedResponse::Ok(body));
  Result r = Decode(Get(Query("a,b")));
  EXPECT_EQ(QueryValue(server_.Requests()[0].target, "FID"), "a,b");
  EXPECT_EQ(r.pieces, 3);
  EXPECT_EQ(r.records, Record("b", "second") + Record("zz", "unasked") +
                           Record("a", "first"));
  // From the cache they come in the order asked for.
  EXPECT_EQ(Decode(Get(Query("a,b"))).records,
            Record("a", "first") + Record("b", "second"));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(QueryTablesTest, AsksOnlyForTheFieldsTheCacheLacks) {
  Get(Query("a"));
  SyncResult r = Get(Query("a,c"));
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(QueryValue(server_.Requests()[1].target, "FID"), "c");
  Result decoded = Decode(r);
  EXPECT_EQ(decoded.pieces, 2);
  EXPECT_EQ(decoded.records, Record("a", "a-data") + Record("c", "c-data"));
  // A field named twice is a piece twice.
  EXPECT_EQ(Decode(Get(Query("c,c"))).pieces, 2);
}

// A query served wholly from the cache gives the records in the order asked,
// each as often as named, whatever the length of the list: short lists and
// lists longer than a wholly cached query copies at once (which are served
// another way) alike.
TEST_F(QueryTablesTest, WhollyCachedListsOfAnyLengthGiveTheRecordsAsAsked) {
  for (size_t count : {size_t{1}, size_t{10}, CTDFCache::kCopyEachMaxFields,
                       CTDFCache::kCopyEachMaxFields + 1, size_t{150}}) {
    SCOPED_TRACE(count);
    const std::string account = "N" + std::to_string(count);
    std::string fields;
    std::string expected;
    for (size_t i = 0; i < count; ++i) {
      // Every third one names the field before it again.
      const std::string field = "f" + std::to_string(i % 3 == 2 ? i - 1 : i);
      fields += (i == 0 ? "" : ",") + field;
      expected += Record(field, field + "-data");
    }
    const size_t before = server_.RequestCount();
    const SyncResult fetched = Get(Query(fields, "0", account));
    ASSERT_EQ(server_.RequestCount(), before + 1);
    const SyncResult cached = Get(Query(fields, "0", account));
    EXPECT_EQ(server_.RequestCount(), before + 1);
    ASSERT_EQ(cached.result, Ok);
    const Result decoded = Decode(cached);
    EXPECT_EQ(decoded.pieces, count);
    EXPECT_EQ(decoded.records, expected);
    // Header bytes as the fetch left them.
    EXPECT_EQ(cached.data.substr(0, 10), fetched.data.substr(0, 10));
  }
}

// A wholly cached query counts as a use of its table: with room for two
// tables, the one just served from the cache stays and the other goes.
TEST_F(QueryTablesTest, WhollyCachedQueryMakesItsTableTheMostRecentlyUsed) {
  theApp().CacheMgr()->SetCapacity(2);
  Get(Query("a", "0", "A"));
  Get(Query("a", "0", "B"));
  ASSERT_EQ(server_.RequestCount(), 2u);
  Get(Query("a", "0", "A"));  // from the cache
  ASSERT_EQ(server_.RequestCount(), 2u);
  Get(Query("a", "0", "C"));  // evicts B, the least recently used
  ASSERT_EQ(server_.RequestCount(), 3u);
  Get(Query("a", "0", "A"));
  EXPECT_EQ(server_.RequestCount(), 3u);
  Get(Query("a", "0", "B"));
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST_F(QueryTablesTest, FieldsAndKeysAreEncodedAndJoinedByLiteralCommas) {
  Get(RequestXml(3, {"s d", "B&x=1", "A1", "f&1,=g,h%", "0"}));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].target,
            Target("query2.aspx?SID=s%20d&BID=B%26x%3D1&AID=A1&FID=f%261,"
                   "%3Dg,h%25"));
}

// Identities whose values differ only in where a "-" (or a character a key
// could use for lengths or escapes) falls must never share a table: each gets
// its own request and its own records, and each is then served its own
// records from the cache.
TEST_F(QueryTablesTest, IdentitiesThatJoinAlikeKeepTablesOfTheirOwn) {
  // Each record carries the identity the server was asked for.
  server_.SetHandler([](const RecordedRequest& request) {
    const size_t begin = request.target.find('?') + 1;
    const size_t end = request.target.find("&FID=");
    return ScriptedResponse::Ok(Query2Body(
        "0000", {Record("f", request.target.substr(begin, end - begin))}));
  });
  struct Identity {
    std::string sid, bid, aid;
  };
  // Grouped by the text the three values give when joined with "-".
  const std::vector<Identity> identities = {
      {"a", "b-c", "X"},
      {"a-b", "c", "X"},  // a-b-c-X
      {"a", "b-c", "d"},
      {"a-b", "c", "d"},
      {"a", "b", "c-d"},  // a-b-c-d
      {"-", "", ""},
      {"", "-", ""},
      {"", "", "-"},  // ---
      {"", "", ""},
      {"--", "", ""},
      {"", "", "--"},
      {"a\\", "-b", "c"},
      {"a\\-", "b", "c"},
      {"a", "\\-b", "c"},
      {"1:a", "1:b", "c"},
      {"1", ":a1:b", "c"},
      {"3:1:a", "", "c"},
      {"10:", "", "0123456789"},
      {"", "10:0123456789", ""},
  };
  auto expected = [](const Identity& id) {
    return Record("f", "SID=" + PercentEncode(id.sid) +
                           "&BID=" + PercentEncode(id.bid) +
                           "&AID=" + PercentEncode(id.aid));
  };
  auto query = [](const Identity& id) {
    return RequestXml(3, {id.sid, id.bid, id.aid, "f", "0"});
  };
  for (size_t i = 0; i < identities.size(); ++i) {
    const Identity& id = identities[i];
    SCOPED_TRACE(id.sid + " / " + id.bid + " / " + id.aid);
    SyncResult r = Get(query(id));
    ASSERT_EQ(r.result, Ok);
    EXPECT_EQ(server_.RequestCount(), i + 1);
    EXPECT_EQ(Decode(r).records, expected(id));
  }
  // Asked again: every one from its own table, nothing asked.
  for (const Identity& id : identities) {
    SCOPED_TRACE(id.sid + " / " + id.bid + " / " + id.aid);
    SyncResult r = Get(query(id));
    ASSERT_EQ(r.result, Ok);
    EXPECT_EQ(Decode(r).records, expected(id));
  }
  EXPECT_EQ(server_.RequestCount(), identities.size());
  EXPECT_EQ(theApp().CacheMgr()->Count(),
            static_cast<int32_t>(identities.size()));
}

TEST_F(QueryTablesTest, OtherStatusLeavesEmptyEntries) {
  server_.Enqueue(ScriptedResponse::Ok(Query2Body("0001", {})));
  Result first = Decode(Get(Query("x,y")));
  EXPECT_EQ(first.status, "0001");
  EXPECT_EQ(first.pieces, 0);
  EXPECT_EQ(first.total, 0);
  Result second = Decode(Get(Query("x,y")));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(second.status, "0001");
  EXPECT_EQ(second.pieces, 2);
  EXPECT_EQ(second.total, 0);
}

TEST_F(QueryTablesTest, ExpiryDateOrTimeZeroIsNotKept) {
  for (auto [date, time] : {std::pair<int32_t, uint16_t>{0, 1200},
                            std::pair<int32_t, uint16_t>{20991231, 0}}) {
    SCOPED_TRACE(date);
    const size_t before = server_.RequestCount();
    server_.Enqueue(ScriptedResponse::Ok(
        Query2Body("0000", {Record("z", "zz")}, date, time)));
    EXPECT_EQ(Decode(Get(Query("z", "0", "T" + std::to_string(date)))).pieces,
              1);
    Get(Query("z", "0", "T" + std::to_string(date)));
    EXPECT_EQ(server_.RequestCount(), before + 2);
  }
}

TEST_F(QueryTablesTest, FreshnessFollowsTheServerClock) {
  // Expiry 2030-06-15 18:30; the server clock is moved around it.
  server_.Enqueue(ScriptedResponse::Ok(
      Query2Body("0000", {Record("t", "tick")}, 20300615, 1830)));
  // A minute before: room for the two round trips, however slow the
  // machine. The exact second is checked at the cache manager.
  BEKSetServerTime(20300615, 182900);
  Get(Query("t"));
  Get(Query("t"));
  EXPECT_EQ(server_.RequestCount(), 1u);  // Fresh before 18:30:00.
  BEKSetServerTime(20300615, 183001);
  Get(Query("t"));
  EXPECT_EQ(server_.RequestCount(), 2u);  // Stale from 18:30:01.
  BEKSetServerTime(20300615, 182959);
  theApp().SetServerClockOffset(0);
}

TEST_F(QueryTablesTest, FailedCallKeepsResultZeroWithTheCachedPieces) {
  Get(Query("a"));
  RefusingPort refusing;
  ASSERT_EQ(BEKConnect(refusing.HostPort().c_str(), kVirtualDir), 1);
  Result cached = Decode(Get(Query("a,b")));
  EXPECT_EQ(cached.pieces, 1);
  EXPECT_EQ(cached.records, Record("a", "a-data"));
  EXPECT_EQ(cached.status, "0000");

  SyncResult fresh = Get(Query("a", "0", "NEWKEY"));
  EXPECT_EQ(fresh.result, Ok);
  EXPECT_EQ(fresh.length, 16);
  EXPECT_EQ(fresh.data, std::string(16, '\0'));
}

TEST_F(QueryTablesTest, ParameterAndAccountErrors) {
  EXPECT_EQ(Get(RequestXml(3, {"S", "B", "A1", "a"})).result, BadParameters);
  EXPECT_EQ(Get(RequestXml(3, {"S", "B", "A1", "a", "0", "x"})).result,
            BadParameters);
  ASSERT_EQ(Get(RequestXml(8, {"A1", "1"})).result, Ok);
  SyncResult denied = Get(Query("a", "0", "A2"));
  EXPECT_EQ(denied.result, AccountDenied);
  EXPECT_FALSE(denied.has_data);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(QueryTablesTest, ShortOrLyingResponsesAreReadNoFurther) {
  struct Case {
    const char* name;
    std::string body;
    uint16_t pieces;
  } cases[] = {
      {"shorter than the header", "000", 0},
      {"header only", Query2Body("0000", {}).substr(0, 12), 0},
      {"count beyond the records",
       Query2Body("0000", {Record("a", "1")})
           .replace(10, 2, std::string("\x09\x00", 2)),
       1},
      {"length past the end",
       Query2Body("0000", {Record("a", "1")})
           .replace(24, 4, std::string("\x50\x00\x00\x00", 4)),
       0},
      {"negative length",
       Query2Body("0000", {Record("a", "1")})
           .replace(24, 4, std::string("\xFF\xFF\xFF\xFF", 4)),
       0},
  };
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(ScriptedResponse::Ok(c.body));
    SyncResult r = Get(Query("a", "0", "K" + std::to_string(key++)));
    EXPECT_EQ(r.result, Ok);
    EXPECT_EQ(Decode(r).pieces, c.pieces);
  }
}

// Two executions on one key that has no table yet: the second must join the
// table the first is filling rather than drop it, or the records the first
// fetched are lost to the cache.
TEST_F(QueryTablesTest, ConcurrentQueriesOnANewKeyKeepBothResults) {
  server_.SetHandler([](const RecordedRequest& request) {
    const std::string fid = QueryValue(request.target, "FID");
    ScriptedResponse response =
        ScriptedResponse::Ok(Query2Body("0000", {Record(fid, fid + "-data")}));
    // The first answer waits until the second execution has asked too.
    if (fid == "a") response.HoldUntilRequests(2);
    return response;
  });
  SyncResult first;
  std::thread first_query([&] { first = Get(Query("a")); });
  ASSERT_TRUE(server_.WaitForRequests(1));
  SyncResult second = Get(Query("b"));
  first_query.join();
  EXPECT_EQ(Decode(first).records, Record("a", "a-data"));
  EXPECT_EQ(Decode(second).records, Record("b", "b-data"));
  ASSERT_EQ(server_.RequestCount(), 2u);

  // Both fetches are in the cache: nothing is asked again.
  Result both = Decode(Get(Query("a,b")));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(both.records, Record("a", "a-data") + Record("b", "b-data"));
}

TEST(QueryTablesWithoutCacheTest, NoCacheManagerGivesFiveBeforeAnything) {
  ASSERT_EQ(theApp().CacheMgr(), nullptr);
  CBEKMgr mgr{theApp()};
  ASSERT_TRUE(mgr.Init());
  for (size_t count : {5u, 4u}) {
    std::unique_ptr<CBEKTask> task;
    ASSERT_TRUE(mgr.GetItem()->CreateTask(
        RequestXml(3, std::vector<std::string>(count, "a")), task));
    const CommandResult done = mgr.GetItem()->Dispatch(nullptr, *task);
    EXPECT_EQ(done.code, NotPerformed);
    EXPECT_FALSE(done.block.has_data());
  }
}

TEST_F(QueryTablesTest, ConcurrentQueriesOverEvictingTablesStayWellFormed) {
  theApp().CacheMgr()->SetCapacity(3);
  server_.SetHandler([](const RecordedRequest& request) {
    std::vector<std::string> fields;
    SplitText(QueryValue(request.target, "FID"), ',', fields);
    std::vector<std::string> records;
    for (const auto& f : fields) records.push_back(Record(f, f + "-data"));
    // Slow enough that executions overlap on the same tables.
    return ScriptedResponse::Ok(Query2Body("0000", records))
        .Drip(16, std::chrono::milliseconds(1));
  });
  const char* field_lists[] = {"a,b", "b,c", "a,c,d", "d", "e,a"};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CApplication2 app;
      for (int i = 0; i < 40; ++i) {
        const std::string fields = field_lists[(t + i) % 5];
        const std::string account = "A" + std::to_string((t * 7 + i) % 5);
        int32_t result = -1;
        unsigned char* data = nullptr;
        int32_t length = 0;
        if (app.GetData(Query(fields, (i % 7 == 0) ? "1" : "0", account),
                        &result, &data, length) != S_OK ||
            result != Ok || data == nullptr) {
          ADD_FAILURE() << "GetData result " << result;
          ++bad;
          continue;
        }
        std::string block(reinterpret_cast<char*>(data), length);
        BEKFreeData(data);
        // Well-formed: T + 16 bytes, every piece a whole record of its field.
        std::vector<std::string> wanted;
        SplitText(fields, ',', wanted);
        if (length < 16 || GetLE32(block, 12) + 16 != length ||
            GetLE16(block, 10) != wanted.size()) {
          ADD_FAILURE() << "fields " << fields << ": length " << length
                        << ", pieces " << GetLE16(block, 10);
          ++bad;
          continue;
        }
        // Cached pieces come first and fetched ones after them, so compare
        // the fields, not their order.
        std::vector<std::string> got;
        size_t at = 16;
        while (at + 12 <= block.size()) {
          std::string field = block.substr(at, 4);
          field.resize(
              field.find('\0') == std::string::npos ? 4 : field.find('\0'));
          const std::string record = Record(field, field + "-data");
          if (block.compare(at, record.size(), record) != 0) break;
          got.push_back(field);
          at += record.size();
        }
        std::sort(got.begin(), got.end());
        std::sort(wanted.begin(), wanted.end());
        if (at != block.size() || got != wanted) {
          ADD_FAILURE() << "fields " << fields << ": malformed pieces";
          ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace bek
