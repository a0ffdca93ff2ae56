#include "commands/tdf_cache.h"

#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/tdf_cache_mgr.h"
#include "engine/bek_obj_app.h"
#include "support/local_time.h"
#include "support/short_strings.h"

namespace bek {
namespace {

using bek::testing::LocalMoment;

// Far in the future of any test run, so a table with it is fresh.
constexpr int32_t kFreshDate = 20991231;
constexpr uint16_t kFreshTime = 2359;

TDFHeader MakeHeader(const char* status, int32_t date, uint16_t time) {
  TDFHeader header{};
  for (int i = 0; i < 4 && status[i] != '\0'; ++i) {
    header[i] = static_cast<uint8_t>(status[i]);
  }
  const auto bits = static_cast<uint32_t>(date);
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  header[8] = static_cast<uint8_t>(time & 0xFF);
  header[9] = static_cast<uint8_t>(time >> 8);
  return header;
}

void SetExpiry(CTDFCache& table, int32_t date, uint16_t time) {
  const TDFHeader header = MakeHeader("0000", date, time);
  ASSERT_TRUE(table.SetHeader(header.data(), header.size()));
}

TDFBlock MakeBlock(size_t size, uint8_t fill) {
  return std::make_shared<const std::vector<uint8_t>>(size, fill);
}

// Moves the server clock for one test and puts it back afterwards.
class ServerClockTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_offset_ = theApp().ServerClockOffset(); }
  void TearDown() override { theApp().SetServerClockOffset(saved_offset_); }

  // Runs `check` while the server time is exactly `target`: the offset is
  // computed from the local clock, and the run is repeated when the second
  // ticks over between setting the offset and finishing the check.
  template <typename Check>
  bool AtServerTime(int64_t target, Check check) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      theApp().SetServerClockOffset(static_cast<int32_t>(
          static_cast<int64_t>(std::time(nullptr)) - target));
      if (theApp().ServerTimeNow() != target) continue;
      const bool result = check();
      if (theApp().ServerTimeNow() == target) return result;
    }
    ADD_FAILURE() << "the clock never held still for one check";
    return false;
  }

 private:
  int32_t saved_offset_ = 0;
};

TEST(TDFCacheTest, NewTableIsEmptyAndStale) {
  CTDFCache table("s-b-a");
  EXPECT_EQ(table.GetName(), "s-b-a");
  EXPECT_EQ(table.GetHeader(), TDFHeader{});
  EXPECT_EQ(table.ExpiryDate(), 0);
  EXPECT_EQ(table.ExpiryTime(), 0);
  EXPECT_TRUE(table.IsExpired(theApp()));
  TDFBlock block;
  int32_t length = -1;
  EXPECT_FALSE(table.Get("ab", block, length));
  EXPECT_EQ(length, -1);
}

TEST(TDFCacheTest, SetHeaderKeepsTenBytesAndDecodesExpiry) {
  CTDFCache table("k");
  // Bytes past the header (record count and beyond) are not taken.
  std::vector<uint8_t> body = {'0', '0', '0', '1',  0,    0,   0,
                               0,   0,   0,   0x7F, 0x7F, 0xEE};
  const TDFHeader header = MakeHeader("0001", 20240315, 1830);
  std::copy(header.begin(), header.end(), body.begin());
  EXPECT_TRUE(table.SetHeader(body.data(), body.size()));
  EXPECT_EQ(table.GetHeader(), header);
  EXPECT_EQ(table.ExpiryDate(), 20240315);
  EXPECT_EQ(table.ExpiryTime(), 1830);
}

TEST(TDFCacheTest, SetHeaderRefusesShortHeader) {
  CTDFCache table("k");
  SetExpiry(table, kFreshDate, kFreshTime);
  const TDFHeader other = MakeHeader("0001", 20240101, 1200);
  EXPECT_FALSE(table.SetHeader(other.data(), kTDFHeaderSize - 1));
  EXPECT_FALSE(table.SetHeader(nullptr, kTDFHeaderSize));
  EXPECT_EQ(table.ExpiryDate(), kFreshDate);
  EXPECT_EQ(table.ExpiryTime(), kFreshTime);
}

TEST(TDFCacheTest, NegativeDateIsKeptAsSigned) {
  CTDFCache table("k");
  SetExpiry(table, -20240315, 1830);
  EXPECT_EQ(table.ExpiryDate(), -20240315);
  EXPECT_TRUE(table.IsExpired(theApp()));
}

TEST(TDFCacheTest, ExpiryMoment) {
  struct Case {
    int32_t date;
    uint16_t time;
    bool valid;
    int64_t moment;  // when valid
  } cases[] = {
      {20240315, 1830, true, LocalMoment(2024, 3, 15, 18, 30, 0)},
      {20240315, 1, true, LocalMoment(2024, 3, 15, 0, 1, 0)},
      {19000101, 100, true, LocalMoment(1900, 1, 1, 1, 0, 0)},
      {19600101, 1200, true, LocalMoment(1960, 1, 1, 12, 0, 0)},
      {20241231, 2359, true, LocalMoment(2024, 12, 31, 23, 59, 0)},
      // A day its month does not have runs into the next month.
      {20240431, 1000, true, LocalMoment(2024, 5, 1, 10, 0, 0)},
      {20230230, 1000, true, LocalMoment(2023, 3, 2, 10, 0, 0)},
      {0, 1830, false, 0},
      {20240315, 0, false, 0},
      {20241315, 1830, false, 0},
      {20240015, 1830, false, 0},
      {20240300, 1830, false, 0},
      {20240332, 1830, false, 0},
      {20240315, 2400, false, 0},
      {20240315, 1860, false, 0},
      {18991231, 1830, false, 0},
      {-20240315, 1830, false, 0},
      {2147483647, 65535, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.date << " " << c.time);
    int64_t moment = -12345;
    EXPECT_EQ(CTDFCache::ExpiryMoment(c.date, c.time, moment), c.valid);
    if (c.valid) {
      EXPECT_EQ(moment, c.moment);
    }
  }
}

TEST(TDFCacheTest, IsExpiredAtBoundaries) {
  const int64_t expiry = LocalMoment(2024, 3, 15, 18, 30, 0);
  struct Case {
    int32_t date;
    uint16_t time;
    int64_t now;
    bool expired;
  } cases[] = {
      {20240315, 1830, expiry - 86400, false},
      {20240315, 1830, expiry - 1, false},
      {20240315, 1830, expiry, false},
      {20240315, 1830, expiry + 1, true},
      {20240315, 1830, expiry + 86400, true},
      // No expiry, or none that forms a moment: stale whatever the time.
      {0, 1830, expiry - 86400, true},
      {20240315, 0, expiry - 86400, true},
      {20241315, 1830, expiry - 86400, true},
      {20240315, 2460, expiry - 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.date << " " << c.time << " now=" << c.now);
    CTDFCache table("k");
    SetExpiry(table, c.date, c.time);
    EXPECT_EQ(table.IsExpiredAt(c.now), c.expired);
  }
}

TEST_F(ServerClockTest, FreshUpToAndIncludingExpiryOnServerClock) {
  CTDFCache table("k");
  SetExpiry(table, 20240315, 1830);
  const int64_t expiry = LocalMoment(2024, 3, 15, 18, 30, 0);
  struct Case {
    int64_t server_now;
    bool expired;
  } cases[] = {
      {expiry - 60, false}, {expiry - 1, false}, {expiry, false},
      {expiry + 1, true},   {expiry + 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "server now - expiry = " << c.server_now - expiry);
    EXPECT_EQ(
        AtServerTime(c.server_now, [&] { return table.IsExpired(theApp()); }),
        c.expired);
  }
}

TEST_F(ServerClockTest, FindKeepsFreshTableAndDropsItOneSecondLater) {
  CTDFCacheMgr mgr{theApp()};
  const std::string key = "s-b-a";
  const int64_t expiry = LocalMoment(2024, 3, 15, 18, 30, 0);
  SetExpiry(*mgr.Create(key), 20240315, 1830);
  EXPECT_TRUE(AtServerTime(expiry, [&] { return mgr.Find(key) != nullptr; }));
  EXPECT_EQ(mgr.Count(), 1);
  EXPECT_TRUE(
      AtServerTime(expiry + 1, [&] { return mgr.Find(key) == nullptr; }));
  EXPECT_EQ(mgr.Count(), 0);
}

// The same boundary with the clock moved the way the host moves it.
TEST_F(ServerClockTest, BoundaryWithTheClockSetByBEKSetServerTime) {
  struct Case {
    int time;  // hhmmss on 2024-03-15
    bool kept;
  } cases[] = {{182959, true}, {183000, true}, {183001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    CTDFCacheMgr mgr{theApp()};
    SetExpiry(*mgr.Create("k"), 20240315, 1830);
    const int64_t target = LocalMoment(2024, 3, 15, c.time / 10000,
                                       c.time / 100 % 100, c.time % 100);
    bool checked = false;
    // Repeated when the local clock ticks between setting and checking.
    for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
      BEKSetServerTime(20240315, c.time);
      if (theApp().ServerTimeNow() != target) continue;
      const bool kept = mgr.Find("k") != nullptr;
      if (theApp().ServerTimeNow() != target) continue;
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(mgr.Count(), c.kept ? 1 : 0);
      checked = true;
    }
    EXPECT_TRUE(checked) << "the clock never held still for one check";
  }
}

// The expiry moment is made once, when the header is stored; the server time
// it is compared with is read on every test. One table, one header, and the
// clock moved back and forth across the boundary by BEKSetServerTime.
TEST_F(ServerClockTest, StoredExpiryMomentFollowsEveryServerTimeChange) {
  CTDFCache table("k");
  SetExpiry(table, 20240315, 1830);
  struct Step {
    int time;  // hhmmss on 2024-03-15
    bool expired;
  } steps[] = {{183000, false},
               {183001, true},
               {182959, false},
               {183100, true},
               {183000, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.time);
    const int64_t target = LocalMoment(2024, 3, 15, step.time / 10000,
                                       step.time / 100 % 100, step.time % 100);
    bool checked = false;
    // Repeated when the local clock ticks between setting and checking.
    for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
      BEKSetServerTime(20240315, step.time);
      if (theApp().ServerTimeNow() != target) continue;
      const bool expired = table.IsExpired(theApp());
      if (theApp().ServerTimeNow() != target) continue;
      EXPECT_EQ(expired, step.expired);
      checked = true;
    }
    EXPECT_TRUE(checked) << "the clock never held still for one check";
  }
}

// A later header replaces the stored moment, also with one that forms none.
TEST(TDFCacheTest, EachHeaderReplacesTheExpiryMoment) {
  const int64_t expiry = LocalMoment(2024, 3, 15, 18, 30, 0);
  CTDFCache table("k");
  SetExpiry(table, 20240315, 1830);
  EXPECT_TRUE(table.IsExpiredAt(expiry + 60));
  SetExpiry(table, 20240315, 1831);
  EXPECT_FALSE(table.IsExpiredAt(expiry + 60));
  EXPECT_TRUE(table.IsExpiredAt(expiry + 61));
  SetExpiry(table, 20240315, 1860);
  EXPECT_TRUE(table.IsExpiredAt(expiry - 86400));
  SetExpiry(table, 20240315, 1830);
  EXPECT_FALSE(table.IsExpiredAt(expiry));
  // A refused header leaves the moment as it was.
  const TDFHeader other = MakeHeader("0000", 20240316, 1830);
  EXPECT_FALSE(table.SetHeader(other.data(), kTDFHeaderSize - 1));
  EXPECT_TRUE(table.IsExpiredAt(expiry + 1));
}

TEST(TDFCacheTest, PutThenGet) {
  CTDFCache table("k");
  const TDFBlock block = MakeBlock(16, 0xAB);
  EXPECT_TRUE(table.Put("ab", block, 16));
  TDFBlock got;
  int32_t length = 0;
  ASSERT_TRUE(table.Get("ab", got, length));
  EXPECT_EQ(got, block);
  EXPECT_EQ(length, 16);
  // Names are compared exactly.
  EXPECT_FALSE(table.Get("AB", got, length));
  EXPECT_FALSE(table.Get("ab ", got, length));
}

TEST(TDFCacheTest, EmptyEntryGivesTrueNoBlockAndZero) {
  CTDFCache table("k");
  EXPECT_TRUE(table.Put("xy", nullptr, 0));
  TDFBlock got = MakeBlock(1, 1);
  int32_t length = 99;
  ASSERT_TRUE(table.Get("xy", got, length));
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(length, 0);
}

// GetEach gives what Get gives field by field, in the order asked, and
// appends to what the lists already hold.
TEST(TDFCacheTest, GetEachSortsFieldsInOrderIntoFoundAndMissing) {
  CTDFCache table("k");
  const TDFBlock a = MakeBlock(5, 0xA1);
  ASSERT_TRUE(table.Put("a", a, 5));
  ASSERT_TRUE(table.Put("e", nullptr, 0));
  const std::string text = "e,x,a,A,a,a ";
  const std::vector<std::string_view> fields = {
      std::string_view(text).substr(0, 1),
      std::string_view(text).substr(2, 1),
      std::string_view(text).substr(4, 1),
      std::string_view(text).substr(6, 1),
      std::string_view(text).substr(8, 1),
      std::string_view(text).substr(10, 2)};
  std::vector<TDFEntry> found = {TDFEntry{nullptr, 0}};
  std::vector<std::string_view> missing = {"before"};
  table.GetEach(fields, found, missing);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[1].block, nullptr);  // "e": the empty entry
  EXPECT_EQ(found[1].length, 0);
  EXPECT_EQ(found[2].block, a);
  EXPECT_EQ(found[2].length, 5);
  EXPECT_EQ(found[3].block, a);
  EXPECT_EQ(missing, (std::vector<std::string_view>{"before", "x", "A", "a "}));
  // The missing views are those asked with, not copies.
  EXPECT_EQ(missing[1].data(), text.data() + 2);
}

// The bytes of `fields`' blocks one after the other, as CopyEach should copy
// them behind its room.
std::vector<uint8_t> Concatenated(const std::vector<TDFBlock>& blocks) {
  std::vector<uint8_t> out;
  for (const TDFBlock& block : blocks) {
    if (block != nullptr) out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

TEST(TDFCacheTest, CopyEachCopiesHeldFieldsInOrderBehindTheRoom) {
  CTDFCache table("k");
  const TDFHeader stored = MakeHeader("0001", kFreshDate, kFreshTime);
  ASSERT_TRUE(table.SetHeader(stored.data(), stored.size()));
  const TDFBlock a = MakeBlock(5, 0xA1);
  const TDFBlock b = MakeBlock(3, 0xB2);
  ASSERT_TRUE(table.Put("a", a, 5));
  ASSERT_TRUE(table.Put("b", b, 3));
  ASSERT_TRUE(table.Put("e", nullptr, 0));
  struct Case {
    std::string list;
    char separator;
    size_t room;
    size_t count;
    std::vector<TDFBlock> expected;
  } cases[] = {
      // Named twice: copied twice; an empty entry adds no bytes.
      {"a,e,b,a", ',', 16, 4, {a, b, a}},
      // Empty names are left out, as SplitText leaves them out.
      {",,b,", ',', 0, 1, {b}},
      {"e;;e", ';', 16, 2, {}},
      {"", ',', 16, 0, {}},
      {",,", ',', 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TDFHeader header{};
    Block out;
    size_t count = 99;
    ASSERT_TRUE(
        table.CopyEach(c.list, c.separator, c.room, header, out, count));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(header, stored);
    std::vector<uint8_t> expected(c.room, 0);
    const std::vector<uint8_t> records = Concatenated(c.expected);
    expected.insert(expected.end(), records.begin(), records.end());
    ASSERT_TRUE(out.has_data());
    ASSERT_EQ(out.length(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.length()),
              expected);
  }
}

// A copy of the same list again may come from the last copy kept by the
// table: it must give what a fresh copy gives, whatever was stored, asked or
// changed in between.
TEST(TDFCacheTest, CopyEachOfAListAgainFollowsEveryChange) {
  CTDFCache table("k");
  const TDFHeader first = MakeHeader("0001", kFreshDate, kFreshTime);
  ASSERT_TRUE(table.SetHeader(first.data(), first.size()));
  std::map<std::string, TDFBlock> held;
  auto put = [&](const std::string& field, size_t size, uint8_t fill) {
    held[field] = MakeBlock(size, fill);
    ASSERT_TRUE(table.Put(field, held[field], static_cast<int32_t>(size)));
  };
  auto expect_copy = [&](const std::string& list, char separator, size_t room,
                         const std::vector<std::string>& fields,
                         const TDFHeader& stored) {
    SCOPED_TRACE(list);
    TDFHeader header{};
    Block out;
    size_t count = 0;
    ASSERT_TRUE(table.CopyEach(list, separator, room, header, out, count));
    std::vector<TDFBlock> blocks;
    for (const std::string& field : fields) blocks.push_back(held[field]);
    std::vector<uint8_t> expected(room, 0);
    const std::vector<uint8_t> records = Concatenated(blocks);
    expected.insert(expected.end(), records.begin(), records.end());
    EXPECT_EQ(count, fields.size());
    EXPECT_EQ(header, stored);
    ASSERT_EQ(out.length(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.length()),
              expected);
  };
  put("a", 5, 0xA1);
  put("b", 3, 0xB2);
  expect_copy("a,b", ',', 16, {"a", "b"}, first);
  expect_copy("a,b", ',', 16, {"a", "b"}, first);
  // Another room in front of the same records.
  expect_copy("a,b", ',', 4, {"a", "b"}, first);
  // A field of the list stored anew, another field stored, a new field.
  put("a", 7, 0xA3);
  expect_copy("a,b", ',', 16, {"a", "b"}, first);
  put("c", 2, 0xC4);
  expect_copy("a,b", ',', 16, {"a", "b"}, first);
  put("b", 0, 0);
  expect_copy("a,b", ',', 16, {"a", "b"}, first);
  // A new header shows at once.
  const TDFHeader second = MakeHeader("0002", kFreshDate, kFreshTime);
  ASSERT_TRUE(table.SetHeader(second.data(), second.size()));
  expect_copy("a,b", ',', 16, {"a", "b"}, second);
  // The same text split at another separator names other fields.
  {
    TDFHeader header{};
    Block out;
    size_t count = 0;
    EXPECT_FALSE(table.CopyEach("a,b", ';', 16, header, out, count));
  }
  expect_copy("a,b,c", ',', 16, {"a", "b", "c"}, second);
  expect_copy("a,b", ',', 16, {"a", "b"}, second);
  // Records too large to keep a copy of: still right every time.
  put("big", 5000, 0xD5);
  expect_copy("big,a", ',', 16, {"big", "a"}, second);
  expect_copy("big,a", ',', 16, {"big", "a"}, second);
  put("big", 6000, 0xD6);
  expect_copy("big,a", ',', 16, {"big", "a"}, second);
}

TEST(TDFCacheTest, CopyEachCopiesNothingUnlessItCanCopyEverything) {
  CTDFCache table("k");
  ASSERT_TRUE(table.Put("a", MakeBlock(5, 0xA1), 5));
  std::string all_of_them = "a";
  for (size_t i = 1; i < CTDFCache::kCopyEachMaxFields; ++i)
    all_of_them += ",a";
  struct Case {
    const char* name;
    std::string list;
    size_t room;
  } cases[] = {
      {"a field not held", "a,x,a", 16},
      {"names compared exactly", "A", 16},
      {"a name with the separator's neighbours", "a ", 16},
      {"more fields than it copies at once", all_of_them + ",a", 16},
      {"longer than an int32 length", "a", 0x7FFFFFFFu - 4},
      {"room alone longer than an int32 length", "", 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDFHeader header = MakeHeader("keep", 1, 1);
    std::unique_ptr<unsigned char[]> sentinel(new unsigned char[1]);
    unsigned char* const sentinel_data = sentinel.get();
    Block out(std::move(sentinel), 1);
    size_t count = 99;
    EXPECT_FALSE(table.CopyEach(c.list, ',', c.room, header, out, count));
    EXPECT_EQ(header, MakeHeader("keep", 1, 1));
    EXPECT_EQ(out.data(), sentinel_data);
    EXPECT_EQ(out.length(), 1);
    EXPECT_EQ(count, 99u);
  }
  // The most it copies at once.
  TDFHeader header{};
  Block out;
  size_t count = 0;
  ASSERT_TRUE(table.CopyEach(all_of_them, ',', 16, header, out, count));
  EXPECT_EQ(count, CTDFCache::kCopyEachMaxFields);
  EXPECT_EQ(out.length(),
            static_cast<int32_t>(16 + 5 * CTDFCache::kCopyEachMaxFields));
}

// Names that differ in any byte, in their length or only past the seventh
// byte are different fields, each with its own entry, through growth of
// the table from a few fields to many.
TEST(TDFCacheTest, EveryNameIsAFieldOfItsOwn) {
  std::vector<std::string> names =
      testing::StringsUpTo(std::string("aA,1\0\xff", 6), 3);
  for (size_t size = 4; size <= 17; ++size) {
    for (size_t at = 0; at < size; ++at) {
      std::string name(size, 'n');
      names.push_back(name);
      name[at] = 'm';
      names.push_back(name);
    }
  }
  CTDFCache table("k");
  std::vector<TDFBlock> blocks;
  size_t stored = 0;
  for (const std::string& name : names) {
    TDFBlock block;
    int32_t length = 0;
    if (table.Get(name, block, length)) continue;  // listed twice above
    blocks.push_back(MakeBlock(1 + stored % 200, static_cast<uint8_t>(stored)));
    ASSERT_TRUE(table.Put(name, blocks.back(),
                          static_cast<int32_t>(blocks.back()->size())));
    ++stored;
    ASSERT_EQ(table.FieldCount(), stored);
  }
  ASSERT_EQ(stored, 420u);  // 1 + 6 + 36 + 216 short, 161 longer
  size_t index = 0;
  for (const std::string& name : names) {
    TDFBlock block;
    int32_t length = 0;
    ASSERT_TRUE(table.Get(name, block, length)) << index;
    EXPECT_EQ(length, static_cast<int32_t>(block->size()));
    ++index;
  }
  // Each name gives back the block stored under it, in the order stored.
  std::vector<std::string> unique;
  for (const std::string& name : names) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) {
      unique.push_back(name);
    }
  }
  ASSERT_EQ(unique.size(), stored);
  for (size_t i = 0; i < unique.size(); ++i) {
    TDFBlock block;
    int32_t length = 0;
    ASSERT_TRUE(table.Get(unique[i], block, length));
    EXPECT_EQ(block, blocks[i]) << i;
  }
  TDFBlock block;
  int32_t length = 0;
  EXPECT_FALSE(table.Get("not stored", block, length));
  EXPECT_FALSE(table.Get(std::string(7, 'n') + 'x', block, length));
}

TEST(TDFCacheTest, PutTwiceKeepsSecondAndFirstBlockLivesOnWithItsHolder) {
  CTDFCache table("k");
  ASSERT_TRUE(table.Put("ab", MakeBlock(20, 0x11), 20));
  TDFBlock first;
  int32_t first_length = 0;
  ASSERT_TRUE(table.Get("ab", first, first_length));

  ASSERT_TRUE(table.Put("ab", MakeBlock(13, 0x22), 13));
  TDFBlock second;
  int32_t second_length = 0;
  ASSERT_TRUE(table.Get("ab", second, second_length));
  EXPECT_EQ(second_length, 13);
  EXPECT_EQ(*second, std::vector<uint8_t>(13, 0x22));
  EXPECT_EQ(table.FieldCount(), 1u);

  // The table let go of the first block; the holder still reads all of it.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first_length, 20);
  EXPECT_EQ(*first, std::vector<uint8_t>(20, 0x11));
}

TEST(TDFCacheTest, PutRefusesLengthThatDoesNotMatchBlock) {
  struct Case {
    TDFBlock block;
    int32_t length;
  } cases[] = {
      {MakeBlock(12, 1), 13}, {MakeBlock(12, 1), 11}, {MakeBlock(12, 1), -1},
      {nullptr, 5},           {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length);
    CTDFCache table("k");
    ASSERT_TRUE(table.Put("ab", MakeBlock(4, 9), 4));
    EXPECT_FALSE(table.Put("ab", c.block, c.length));
    TDFBlock got;
    int32_t length = 0;
    ASSERT_TRUE(table.Get("ab", got, length));
    EXPECT_EQ(length, 4);
  }
}

TEST(TDFCacheMgrTest, EmptyKeysAreRefused) {
  CTDFCacheMgr mgr{theApp()};
  EXPECT_EQ(mgr.Create(""), nullptr);
  EXPECT_EQ(mgr.Find(""), nullptr);
  EXPECT_FALSE(mgr.Remove(""));
  EXPECT_EQ(mgr.Count(), 0);
}

TEST(TDFCacheMgrTest, StartsWithoutLimit) {
  CTDFCacheMgr mgr{theApp()};
  EXPECT_EQ(mgr.Capacity(), 0);
  for (int i = 0; i < 1500; ++i) mgr.Create("k" + std::to_string(i));
  EXPECT_EQ(mgr.Count(), 1500);
}

TEST(TDFCacheMgrTest, CreateOfExistingKeyGivesSameTableWithoutMovingIt) {
  CTDFCacheMgr mgr{theApp()};
  mgr.SetCapacity(2);
  const auto a = mgr.Create("a");
  mgr.Create("b");
  EXPECT_EQ(mgr.Create("a"), a);
  EXPECT_EQ(mgr.Count(), 2);
  // "a" stayed least recently used, so a third table pushes it out.
  mgr.Create("c");
  EXPECT_EQ(mgr.Count(), 2);
  EXPECT_FALSE(mgr.Remove("a"));
  EXPECT_TRUE(mgr.Remove("b"));
  EXPECT_TRUE(mgr.Remove("c"));
}

TEST(TDFCacheMgrTest, CreateGivesExistingTableEvenWhenStale) {
  CTDFCacheMgr mgr{theApp()};
  const auto table = mgr.Create("k");
  ASSERT_TRUE(table->IsExpired(theApp()));
  EXPECT_EQ(mgr.Create("k"), table);
}

TEST(TDFCacheMgrTest, KeysAreExact) {
  CTDFCacheMgr mgr{theApp()};
  const auto lower = mgr.Create("s-b-a");
  SetExpiry(*lower, kFreshDate, kFreshTime);
  EXPECT_EQ(mgr.Find("S-B-A"), nullptr);
  EXPECT_EQ(mgr.Find("s-b-a "), nullptr);
  EXPECT_NE(mgr.Create("S-B-A"), lower);
  EXPECT_EQ(mgr.Find("s-b-a"), lower);
  EXPECT_EQ(mgr.Count(), 2);
}

TEST(TDFCacheMgrTest, FindDropsStaleTables) {
  struct Case {
    const char* name;
    int32_t date;
    uint16_t time;
    bool kept;
  } cases[] = {
      {"fresh", kFreshDate, kFreshTime, true},
      {"never given a header", -1, 0, false},
      {"date 0", 0, kFreshTime, false},
      {"time 0", kFreshDate, 0, false},
      {"past", 20000101, 1200, false},
      {"month 13", 20991331, 1200, false},
      {"minute 60", kFreshDate, 2360, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTDFCacheMgr mgr{theApp()};
    {
      // Let go before Find, as an execution that has finished does.
      const auto table = mgr.Create("k");
      if (c.date != -1) SetExpiry(*table, c.date, c.time);
      ASSERT_TRUE(table->Put("marker", nullptr, 0));
    }
    EXPECT_EQ(mgr.Find("k") != nullptr, c.kept);
    EXPECT_EQ(mgr.Count(), c.kept ? 1 : 0);
    // A dropped key starts over with a new, empty table.
    EXPECT_EQ(mgr.Create("k")->FieldCount(), c.kept ? 1u : 0u);
  }
}

// An execution holds a table it has just made and is waiting for its first
// server answer; another execution on the same key must get that table too,
// not drop it.
TEST(TDFCacheMgrTest, TableAwaitingItsFirstHeaderIsKeptWhileHeld) {
  CTDFCacheMgr mgr{theApp()};
  auto filling = mgr.Create("k");
  EXPECT_EQ(mgr.Find("k"), nullptr);  // not fresh
  EXPECT_EQ(mgr.Count(), 1);          // but not dropped
  auto joining = mgr.Create("k");
  EXPECT_EQ(joining, filling);
  ASSERT_TRUE(joining->Put("a", MakeBlock(12, 1), 12));
  // A hold from Find counts as well.
  SetExpiry(*filling, kFreshDate, kFreshTime);
  auto found = mgr.Find("k");
  ASSERT_EQ(found, filling);

  // Once it has a header, its expiry decides even while held.
  SetExpiry(*filling, 0, kFreshTime);
  EXPECT_EQ(mgr.Find("k"), nullptr);
  EXPECT_EQ(mgr.Count(), 0);

  // Left without a header by its last holder (a failed call): dropped.
  auto failed = mgr.Create("k");
  ASSERT_NE(failed, filling);
  failed.reset();
  EXPECT_EQ(mgr.Find("k"), nullptr);
  EXPECT_EQ(mgr.Count(), 0);

  // The held tables stay usable whatever the manager did with them.
  TDFBlock block;
  int32_t length = 0;
  EXPECT_TRUE(found->Get("a", block, length));
  EXPECT_EQ(length, 12);
}

TEST(TDFCacheMgrTest, FindOfUnknownKeyGivesNone) {
  CTDFCacheMgr mgr{theApp()};
  mgr.Create("a");
  EXPECT_EQ(mgr.Find("b"), nullptr);
  EXPECT_EQ(mgr.Count(), 1);
}

// CopyFresh reads only a fresh table, and moves it to the front exactly when
// Find would have: a fresh table, whether or not it holds every field.
TEST(TDFCacheMgrTest, CopyFreshReadsFreshTablesAndMovesThemAsFindWould) {
  struct Case {
    const char* name;
    bool fresh;
    const char* fields;
    bool copied;
    bool moved;
  } cases[] = {
      {"fresh, every field held", true, "a,a", true, true},
      {"fresh, a field missing", true, "a,x", false, true},
      {"stale", false, "a,a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTDFCacheMgr mgr{theApp()};
    mgr.SetCapacity(2);
    for (const char* key : {"old", "new"}) {
      const auto table = mgr.Create(key);
      if (c.fresh) SetExpiry(*table, kFreshDate, kFreshTime);
      ASSERT_TRUE(table->Put("a", MakeBlock(7, 0x70), 7));
    }
    // Recency, most recent first: new old.
    TDFHeader header{};
    Block out;
    size_t count = 0;
    EXPECT_EQ(mgr.CopyFresh("old", c.fields, ',', 16, header, out, count),
              c.copied);
    EXPECT_EQ(out.has_data(), c.copied);
    if (c.copied) {
      EXPECT_EQ(header, MakeHeader("0000", kFreshDate, kFreshTime));
      EXPECT_EQ(out.length(), 16 + 14);
      EXPECT_EQ(count, 2u);
    }
    // Left in place even when stale: Find decides what to drop.
    EXPECT_EQ(mgr.Count(), 2);
    mgr.Create("third");  // evicts the least recently used
    EXPECT_EQ(mgr.Remove("old"), c.moved);
    EXPECT_EQ(mgr.Remove("new"), !c.moved);
  }
}

TEST(TDFCacheMgrTest, CopyFreshOfAnUnknownOrEmptyKeyOrAFillingTableCopiesNot) {
  CTDFCacheMgr mgr{theApp()};
  TDFHeader header{};
  Block out;
  size_t count = 0;
  EXPECT_FALSE(mgr.CopyFresh("", "", ',', 16, header, out, count));
  EXPECT_FALSE(mgr.CopyFresh("k", "", ',', 16, header, out, count));
  // Still waiting for its first header under a live hold: kept for Create.
  const auto filling = mgr.Create("k");
  EXPECT_FALSE(mgr.CopyFresh("k", "", ',', 16, header, out, count));
  EXPECT_EQ(mgr.Count(), 1);
  EXPECT_EQ(mgr.Create("k"), filling);
  EXPECT_FALSE(out.has_data());
}

TEST(TDFCacheMgrTest, FullCacheEvictsLeastRecentlyUsedNeverTheOneJustFound) {
  CTDFCacheMgr mgr{theApp()};
  mgr.SetCapacity(kCacheCapacity);
  for (int i = 0; i < kCacheCapacity; ++i) {
    SetExpiry(*mgr.Create("k" + std::to_string(i)), kFreshDate, kFreshTime);
  }
  ASSERT_EQ(mgr.Count(), kCacheCapacity);
  // k0 is the least recently used until it is found.
  ASSERT_NE(mgr.Find("k0"), nullptr);
  const auto added = mgr.Create("new");
  ASSERT_NE(added, nullptr);
  SetExpiry(*added, kFreshDate, kFreshTime);
  EXPECT_EQ(mgr.Count(), kCacheCapacity);
  EXPECT_NE(mgr.Find("k0"), nullptr);
  EXPECT_EQ(mgr.Find("k1"), nullptr);
  EXPECT_NE(mgr.Find("k2"), nullptr);
  EXPECT_NE(mgr.Find("new"), nullptr);
}

TEST(TDFCacheMgrTest, NewTableIsNeverTheOneEvicted) {
  CTDFCacheMgr mgr{theApp()};
  mgr.SetCapacity(1);
  mgr.Create("a");
  const auto b = mgr.Create("b");
  EXPECT_EQ(mgr.Count(), 1);
  EXPECT_EQ(mgr.Create("b"), b);
  EXPECT_FALSE(mgr.Remove("a"));
}

TEST(TDFCacheMgrTest, SetCapacityEvictsFromTailAndZeroLiftsLimit) {
  CTDFCacheMgr mgr{theApp()};
  for (int i = 0; i < 6; ++i) {
    SetExpiry(*mgr.Create("k" + std::to_string(i)), kFreshDate, kFreshTime);
  }
  // Recency, most recent first: k1 k5 k4 k3 k2 k0.
  ASSERT_NE(mgr.Find("k1"), nullptr);
  mgr.SetCapacity(3);
  EXPECT_EQ(mgr.Count(), 3);
  EXPECT_EQ(mgr.Capacity(), 3);
  for (const char* gone : {"k0", "k2", "k3"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(mgr.Find(gone), nullptr);
  }
  mgr.SetCapacity(0);
  EXPECT_EQ(mgr.Count(), 3);
  for (int i = 0; i < 10; ++i) mgr.Create("more" + std::to_string(i));
  EXPECT_EQ(mgr.Count(), 13);
  mgr.SetCapacity(-5);
  mgr.Evict();
  EXPECT_EQ(mgr.Count(), 13);
  for (const char* kept : {"k1", "k4", "k5"}) {
    SCOPED_TRACE(kept);
    EXPECT_NE(mgr.Find(kept), nullptr);
  }
}

TEST(TDFCacheMgrTest, RemoveAndRemoveAll) {
  CTDFCacheMgr mgr{theApp()};
  mgr.Create("a");
  mgr.Create("b");
  mgr.Create("c");
  EXPECT_TRUE(mgr.Remove("b"));
  EXPECT_FALSE(mgr.Remove("b"));
  EXPECT_EQ(mgr.Count(), 2);
  mgr.RemoveAll();
  EXPECT_EQ(mgr.Count(), 0);
  EXPECT_FALSE(mgr.Remove("a"));
  // The manager is usable again, limit included.
  mgr.SetCapacity(1);
  mgr.Create("x");
  mgr.Create("y");
  EXPECT_EQ(mgr.Count(), 1);
}

// The entry a look-up found last is tried first by the next one. Once its
// table is dropped, however that happens, the key must be looked up afresh:
// found no more, and then found as the new table Create makes. (A look-up
// that used a dropped entry would read freed memory, which ASan reports.)
TEST(TDFCacheMgrTest, AKeyFoundLastIsNotFoundOnceItsTableIsDropped) {
  struct Case {
    const char* name;
    void (*drop)(CTDFCacheMgr& mgr);
  } cases[] = {
      {"Remove", [](CTDFCacheMgr& mgr) { EXPECT_TRUE(mgr.Remove("k")); }},
      {"RemoveAll", [](CTDFCacheMgr& mgr) { mgr.RemoveAll(); }},
      {"evicted by a new table",
       [](CTDFCacheMgr& mgr) {
         mgr.SetCapacity(1);
         mgr.Create("other");
       }},
      {"evicted by a lower limit",
       [](CTDFCacheMgr& mgr) {
         SetExpiry(*mgr.Create("other"), kFreshDate, kFreshTime);
         ASSERT_NE(mgr.Find("other"), nullptr);
         ASSERT_NE(mgr.Find("k"), nullptr);  // found last again
         mgr.Create("third");
         mgr.SetCapacity(1);
       }},
      {"stale, dropped by Find",
       [](CTDFCacheMgr& mgr) {
         {
           const auto table = mgr.Create("k");
           SetExpiry(*table, 20000101, 1200);
         }
         TDFHeader header{};
         Block out;
         size_t count = 0;
         EXPECT_FALSE(mgr.CopyFresh("k", "a", ',', 0, header, out, count));
         EXPECT_EQ(mgr.Find("k"), nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTDFCacheMgr mgr{theApp()};
    {
      const auto table = mgr.Create("k");
      SetExpiry(*table, kFreshDate, kFreshTime);
      ASSERT_TRUE(table->Put("a", MakeBlock(3, 0x30), 3));
    }
    TDFHeader header{};
    Block out;
    size_t count = 0;
    ASSERT_TRUE(mgr.CopyFresh("k", "a", ',', 0, header, out, count));
    ASSERT_NE(mgr.Find("k"), nullptr);
    c.drop(mgr);
    EXPECT_EQ(mgr.Find("k"), nullptr);
    EXPECT_FALSE(mgr.CopyFresh("k", "a", ',', 0, header, out, count));
    mgr.SetCapacity(0);
    const auto made = mgr.Create("k");
    ASSERT_NE(made, nullptr);
    SetExpiry(*made, kFreshDate, kFreshTime);
    ASSERT_TRUE(made->Put("a", MakeBlock(5, 0x50), 5));
    const auto found = mgr.Find("k");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found.get(), made.get());
    ASSERT_TRUE(mgr.CopyFresh("k", "a", ',', 0, header, out, count));
    EXPECT_EQ(out.length(), 5);
  }
}

TEST(TDFCacheMgrTest, HeldTableAndBlockSurviveEvictionRemoveAndReplacement) {
  auto mgr = std::make_unique<CTDFCacheMgr>(theApp());
  mgr->SetCapacity(1);
  std::shared_ptr<CTDFCache> table = mgr->Create("a");
  ASSERT_TRUE(table->Put("ab", MakeBlock(64, 0x5A), 64));
  TDFBlock block;
  int32_t length = 0;
  ASSERT_TRUE(table->Get("ab", block, length));

  // Replaced in the table, then the table is evicted, then the manager goes.
  ASSERT_TRUE(table->Put("ab", MakeBlock(8, 0x01), 8));
  mgr->Create("b");
  EXPECT_FALSE(mgr->Remove("a"));
  mgr.reset();

  // Under ASan, any of these reads would be reported if the bytes were gone.
  ASSERT_EQ(length, 64);
  EXPECT_EQ(*block, std::vector<uint8_t>(64, 0x5A));
  EXPECT_TRUE(table->Put("cd", nullptr, 0));
  EXPECT_EQ(table->FieldCount(), 2u);
  table.reset();
  EXPECT_EQ(*block, std::vector<uint8_t>(64, 0x5A));
}

// Eight threads over a handful of keys with room for only a few tables: the
// mix of operations the table query and the engine perform. Every block read
// must be whole and consistent with its length.
TEST(TDFCacheMgrTest, ConcurrentUseOverOverlappingKeys) {
  CTDFCacheMgr mgr{theApp()};
  mgr.SetCapacity(3);
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  const std::string keys[] = {"k0", "k1", "k2", "k3", "k4", "k5"};
  const std::string fields[] = {"a", "b", "c"};
  std::latch start(kThreads);
  std::atomic<int> bad_blocks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
      std::vector<TDFBlock> kept;
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string& key = keys[random() % 6];
        const std::string& field = fields[random() % 3];
        std::shared_ptr<CTDFCache> table = mgr.Find(key);
        if (table == nullptr) table = mgr.Create(key);
        if (table == nullptr) continue;
        switch (random() % 8) {
          case 0: {
            const auto header = MakeHeader(
                "0000", random() % 4 == 0 ? 0 : kFreshDate, kFreshTime);
            table->SetHeader(header.data(), header.size());
            break;
          }
          case 1:
          case 2: {
            // Each block is filled with its own size, so a reader can tell
            // a whole block from a torn or freed one.
            const size_t size = 1 + random() % 200;
            table->Put(field, MakeBlock(size, static_cast<uint8_t>(size)),
                       static_cast<int32_t>(size));
            break;
          }
          case 3:
            table->Put(field, nullptr, 0);
            break;
          case 4:
            mgr.Evict();
            break;
          case 5:
            if (random() % 16 == 0) {
              mgr.Remove(key);
            } else if (random() % 64 == 0) {
              mgr.SetCapacity(1 + static_cast<int32_t>(random() % 4));
            }
            break;
          case 6: {
            // Copied under the table's lock while others replace, empty,
            // evict and remove: every piece whole, of the size its bytes
            // say, and the header one that was stored.
            const std::string copied = "a," + field + ",c";
            TDFHeader header{};
            Block out;
            size_t count = 0;
            if (!mgr.CopyFresh(key, copied, ',', 4, header, out, count)) {
              break;
            }
            if (out.length() < 4 ||
                header != MakeHeader("0000", kFreshDate, kFreshTime)) {
              ++bad_blocks;
              break;
            }
            int pieces = 0;
            for (int32_t at = 4; at < out.length(); ++pieces) {
              const uint8_t size = out.data()[at];
              if (size == 0 || at + size > out.length()) {
                ++bad_blocks;
                break;
              }
              for (int32_t i = at; i < at + size; ++i) {
                if (out.data()[i] != size) {
                  ++bad_blocks;
                  break;
                }
              }
              at += size;
            }
            if (pieces > 3 || count != 3) ++bad_blocks;
            break;
          }
          default: {
            TDFBlock block;
            int32_t length = 0;
            if (table->Get(field, block, length)) {
              if (block != nullptr) kept.push_back(block);
              if (block == nullptr
                      ? length != 0
                      : block->size() != static_cast<size_t>(length)) {
                ++bad_blocks;
              }
            }
            break;
          }
        }
        if (kept.size() > 32) kept.erase(kept.begin());
        for (const TDFBlock& block : kept) {
          for (uint8_t byte : *block) {
            if (byte != static_cast<uint8_t>(block->size())) {
              ++bad_blocks;
              break;
            }
          }
        }
        table->IsExpired(theApp());
        table->GetHeader();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_blocks.load(), 0);
  EXPECT_LE(mgr.Count(), 4);
}

}  // namespace
}  // namespace bek
