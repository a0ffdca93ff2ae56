/*
 * Checks byte by byte how a table query's response is read, stored in a cache table and joined
 * into the client's result. Small helpers build bodies from a 16-byte head and records with
 * 12-byte heads, in little-endian order, and hand them over in heap copies of exact size. Reading,
 * storing and building are first tested apart, the last with pieces made by hand. The final test
 * runs storing and building in working order: store a response, build its result, then build a
 * second result from the cached entries alone.
 */
#include "commands/query_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "commands/tdf_cache.h"

namespace bek {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first by shifting, so the bytes do not depend on the machine. Going through
// uint32_t keeps negative values well defined: -1 becomes four bytes of 0xFF.
void AppendInt32(Bytes& out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Low byte first: 1830 is 0x0726 and is written as 26 07.
void AppendUint16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The bytes are widened to uint32_t before the shifts, because a top byte of 0x80 or more shifted
// by 24 would not fit a signed int.
int32_t ReadInt32(const uint8_t* at) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
      static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

uint16_t ReadUint16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// A response head: status, expiry date and time, record count, 4 unread bytes.
Bytes Head(const char* status, int32_t date, uint16_t time, int16_t count) {
  // Takes exactly four characters without the terminator, so `status` must have at least four.
  Bytes out(status, status + 4);
  AppendInt32(out, date);
  AppendUint16(out, time);
  // The cast keeps the bits, which is how negative counts get into a body: -1 is written as FF FF.
  AppendUint16(out, static_cast<uint16_t>(count));
  // Non-zero filler, so code that took these bytes for part of the count or of a record would give
  // a visibly wrong result.
  for (int i = 0; i < 4; ++i) out.push_back(0xEE);
  return out;
}

// One record: identifier padded with zero bytes, 4 bytes the engine does not
// read, the length L (`declared`, or the data's size), then the data.
Bytes Record(const std::string& id, const std::string& data,
             int32_t declared = -2) {
  Bytes out(4, 0);
  // Longer identifiers are cut to four bytes; a four-byte one has no zero byte after it, so the
  // reader must stop at the field's end.
  std::copy_n(id.begin(), std::min<size_t>(id.size(), 4), out.begin());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
  // The default is -2 and not -1, because -1 is itself a length that a test declares on purpose.
  AppendInt32(out,
              declared == -2 ? static_cast<int32_t>(data.size()) : declared);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A response read from a heap copy of exactly the body's size, so that ASan
// reports any read past its end. The copy is kept, since records point into
// it.
struct Parsed {
  // Being on the heap, the bytes keep their address when a Parsed is moved, so the records in
  // `response` still point at them after Read returns.
  std::unique_ptr<unsigned char[]> body;
  QueryResponse response;
};

Parsed Read(const Bytes& body, size_t length) {
  Parsed parsed;
  // A length of 0 still allocates one byte, while the length passed on to the reader stays 0.
  parsed.body = std::make_unique<unsigned char[]>(std::max<size_t>(length, 1));
  // Copies `length` bytes without a check, so `length` must not exceed the body's size.
  std::copy_n(body.begin(), length, parsed.body.get());
  parsed.response = ReadQueryResponse(parsed.body.get(), length);
  return parsed;
}

Parsed Read(const Bytes& body) { return Read(body, body.size()); }

// Keeps the order of the response and any repeats, so a case can expect the same identifier twice.
std::vector<std::string> Fields(const QueryResponse& response) {
  std::vector<std::string> out;
  for (const QueryRecord& record : response.records)
    out.push_back(record.field);
  return out;
}

TEST(QueryResponseTest, ShortBodies) {
  const Bytes full =
      Join({Head("0000", 20240315, 1830, 1), Record("ab", "xyz")});
  // Cuts one good body at every length up to the end of its head, so the first record is promised
  // but none of its bytes are there. The header appears at 10 bytes and the count at 12. At 11 the
  // count is half there, reads as 0 and promises nothing, so the body is not called truncated.
  for (size_t length = 0; length <= 16; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const Parsed parsed = Read(full, length);
    const QueryResponse& response = parsed.response;
    EXPECT_EQ(response.has_header, length >= 10);
    EXPECT_TRUE(response.records.empty());
    if (length >= 10) {
      EXPECT_TRUE(response.ok_status);
      EXPECT_EQ(0, std::memcmp(response.header.data(), full.data(), 10));
      EXPECT_EQ(response.record_count, length >= 12 ? 1 : 0);
      // A promised record that is not there is reported missing.
      EXPECT_EQ(response.truncated, length >= 12);
    }
  }
  EXPECT_FALSE(ReadQueryResponse(nullptr, 0).has_header);
}

TEST(QueryResponseTest, RecordCases) {
  // A length of 300 is 0x012C and fills two bytes of the length field, so a reader that took just
  // the first would see 44.
  const std::string big(300, 'q');
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::string> fields;
    // True when reading stops before the promised number of records is reached. A zero or negative
    // count promises none, records beyond the count are ignored, and a status other than 0000
    // leaves the records unread; none of these sets it.
    bool truncated;
  } cases[] = {
      {"exact fit",
       Join({Head("0000", 1, 1, 2), Record("ab", "12345"), Record("cd", big)}),
       {"ab", "cd"},
       false},
      {"zero count", Head("0000", 1, 1, 0), {}, false},
      {"zero-length data",
       Join({Head("0000", 1, 1, 1), Record("ab", "")}),
       {"ab"},
       false},
      {"negative count",
       Join({Head("0000", 1, 1, -1), Record("ab", "1")}),
       {},
       false},
      {"count 0x8000 reads negative",
       Join({Head("0000", 1, 1, std::numeric_limits<int16_t>::min()),
             Record("ab", "1")}),
       {},
       false},
      {"count larger than records present",
       Join({Head("0000", 1, 1, 5), Record("ab", "1"), Record("cd", "2")}),
       {"ab", "cd"},
       true},
      {"fewer records read than present",
       Join({Head("0000", 1, 1, 1), Record("ab", "1"), Record("cd", "2")}),
       {"ab"},
       false},
      {"negative length ends the reading",
       Join({Head("0000", 1, 1, 3), Record("ab", "1"), Record("cd", "22", -1),
             Record("ef", "3")}),
       {"ab"},
       true},
      {"length past the end",
       Join({Head("0000", 1, 1, 2), Record("ab", "1"), Record("cd", "22", 3)}),
       {"ab"},
       true},
      {"huge length",
       Join({Head("0000", 1, 1, 1),
             Record("ab", "1", std::numeric_limits<int32_t>::max())}),
       {},
       true},
      {"record head cut short",
       Join({Head("0000", 1, 1, 2), Record("ab", "1"),
             Bytes{'c', 'd', 0, 0, 1, 2, 3, 4, 5}}),
       {"ab"},
       true},
      {"same id twice",
       Join({Head("0000", 1, 1, 2), Record("ab", "1"), Record("ab", "2")}),
       {"ab", "ab"},
       false},
      {"identifiers up to the first zero byte",
       Join({Head("0000", 1, 1, 3), Record("abcd", "1"),
             Record(std::string("a\0cd", 4), "2"), Record("", "3")}),
       {"abcd", "a", ""},
       false},
      {"status other than 0000 has no records",
       Join({Head("0001", 1, 1, 1), Record("ab", "1")}),
       {},
       false},
      {"status compared exactly",
       Join({Head("000 ", 1, 1, 1), Record("ab", "1")}),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Read(c.body);
    const QueryResponse& response = parsed.response;
    // Every row has a complete head, so the cases differ in status, count and records alone.
    ASSERT_TRUE(response.has_header);
    EXPECT_EQ(Fields(response), c.fields);
    EXPECT_EQ(response.truncated, c.truncated);
    // Every record handed out is whole and lies inside the body.
    size_t offset = kQueryRecordsOffset;
    // Walks the body in step with the records, which must follow one another without gaps. In the
    // first case the record "ab" takes 12 + 5 = 17 bytes, so "cd" must start at 16 + 17 = 33.
    for (const QueryRecord& record : response.records) {
      // Checked first, because the length is then read from bytes 8 to 11 of the record.
      ASSERT_GE(record.bytes.size(), kQueryRecordHeaderSize);
      EXPECT_EQ(record.bytes.size(),
                kQueryRecordHeaderSize +
                    static_cast<size_t>(ReadInt32(record.bytes.data() + 8)));
      ASSERT_LE(offset + record.bytes.size(), c.body.size());
      EXPECT_EQ(0, std::memcmp(record.bytes.data(), c.body.data() + offset,
                               record.bytes.size()));
      offset += record.bytes.size();
    }
  }
}

// A refused status drops the records but not the header: status, date and time are still copied as
// received, since the caller stores and returns them.
TEST(QueryResponseTest, StatusAndHeaderCopied) {
  const Parsed parsed =
      Read(Join({Head("0001", 20240315, 1830, 2), Record("ab", "1")}));
  const QueryResponse& response = parsed.response;
  ASSERT_TRUE(response.has_header);
  EXPECT_FALSE(response.ok_status);
  EXPECT_EQ(0, std::memcmp(response.header.data(), "0001", 4));
  EXPECT_EQ(ReadInt32(response.header.data() + 4), 20240315);
  EXPECT_EQ(ReadUint16(response.header.data() + 8), 1830);
}

// Stores `body` the way one successful call does, from a heap copy of exactly
// its size.
bool Store(const Bytes& body, const std::vector<std::string>& missing,
           CTDFCache& table, std::vector<QueryPiece>& pieces,
           TDFHeader& header) {
  // This copy is freed when Store returns, so whatever the table and the pieces keep must be their
  // own bytes. Anything still pointing into the body would be read after its release by the checks
  // that follow.
  auto copy =
      std::make_unique<unsigned char[]>(std::max<size_t>(body.size(), 1));
  std::copy(body.begin(), body.end(), copy.get());
  return StoreQueryResponse(copy.get(), body.size(), missing, table, pieces,
                            header);
}

// Tells three states apart: a single '-' for no entry, no bytes for an entry without a block, and
// otherwise the block's bytes.
Bytes BlockBytes(const CTDFCache& table, const std::string& field) {
  TDFBlock block;
  int32_t length = -1;
  if (!table.Get(field, block, length)) return {'-'};
  return block == nullptr ? Bytes{} : *block;
}

TEST(StoreQueryResponseTest, OkStatusStoresAndAppendsEveryRecord) {
  const Bytes first = Record("ab", "hello");
  const Bytes second = Record("cd", "world!");
  const Bytes body = Join({Head("0000", 20240315, 1830, 2), first, second});
  CTDFCache table("k");
  std::vector<QueryPiece> pieces;
  TDFHeader header{};
  ASSERT_TRUE(Store(body, {"ab", "cd"}, table, pieces, header));
  // The header given back for this call's result and the one kept in the table must be the same.
  EXPECT_EQ(header, table.GetHeader());
  EXPECT_EQ(table.ExpiryDate(), 20240315);
  EXPECT_EQ(table.ExpiryTime(), 1830);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(*pieces[0].block, first);
  // The length covers the whole record with its head: 12 + 5 = 17 for "hello".
  EXPECT_EQ(pieces[0].length, static_cast<int32_t>(first.size()));
  EXPECT_EQ(*pieces[1].block, second);
  EXPECT_EQ(BlockBytes(table, "ab"), first);
  EXPECT_EQ(BlockBytes(table, "cd"), second);
}

// With status 0000 a field the server left out gets no entry and so remains missing, while the
// header and its expiry are still stored. Any other status gives it an empty entry, as the next
// test shows.
TEST(StoreQueryResponseTest, OkStatusWithoutRecordsStoresNoEntries) {
  CTDFCache table("k");
  std::vector<QueryPiece> pieces;
  TDFHeader header{};
  ASSERT_TRUE(
      Store(Head("0000", 20240315, 1830, 0), {"ab"}, table, pieces, header));
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(table.FieldCount(), 0u);
  EXPECT_EQ(table.ExpiryDate(), 20240315);
}

TEST(StoreQueryResponseTest, OtherStatusStoresEmptyEntriesForMissing) {
  CTDFCache table("k");
  std::vector<QueryPiece> pieces;
  TDFHeader header{};
  // The body carries a record "zz" in spite of its status; it must be neither stored nor handed
  // on.
  const Bytes body = Join({Head("0001", 20240315, 1830, 1), Record("zz", "1")});
  ASSERT_TRUE(Store(body, {"x", "y"}, table, pieces, header));
  // The empty entries go into the table but not onto this call's list of pieces.
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(0, std::memcmp(table.GetHeader().data(), "0001", 4));
  EXPECT_EQ(BlockBytes(table, "x"), Bytes{});
  EXPECT_EQ(BlockBytes(table, "y"), Bytes{});
  EXPECT_EQ(BlockBytes(table, "zz"), Bytes{'-'});
}

TEST(StoreQueryResponseTest, BodyWithoutHeaderStoresNothing) {
  for (size_t length = 0; length < kTDFHeaderSize; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    CTDFCache table("k");
    // An entry made beforehand shows that a failed store leaves the table's old contents in place,
    // not just that it adds nothing.
    ASSERT_TRUE(table.Put("ab", nullptr, 0));
    std::vector<QueryPiece> pieces;
    TDFHeader header{};
    // A mark to show that the caller's header is left untouched on failure; a zero could not be
    // told from a cleared header.
    header[0] = 7;
    Bytes body = Head("0001", 20240315, 1830, 0);
    body.resize(length);
    EXPECT_FALSE(Store(body, {"x"}, table, pieces, header));
    EXPECT_EQ(header[0], 7);
    EXPECT_EQ(table.GetHeader(), TDFHeader{});
    EXPECT_EQ(table.FieldCount(), 1u);
    EXPECT_TRUE(pieces.empty());
  }
}

// A piece already on the list keeps its bytes when the same execution's
// response replaces its entry, or names one identifier twice.
TEST(StoreQueryResponseTest, ReplacingAnEntryLeavesEarlierPiecesIntact) {
  CTDFCache table("k");
  const Bytes cached = Record("ab", "cached");
  ASSERT_TRUE(table.Put("ab", std::make_shared<const Bytes>(cached),
                        static_cast<int32_t>(cached.size())));
  // Takes the cached entry as a piece first, the way a query does for fields it already has,
  // before the response replaces that entry.
  std::vector<QueryPiece> pieces(1);
  ASSERT_TRUE(table.Get("ab", pieces[0].block, pieces[0].length));

  const Bytes one = Record("ab", "one");
  const Bytes two = Record("ab", "twotwo");
  TDFHeader header{};
  ASSERT_TRUE(Store(Join({Head("0000", 20240315, 1830, 2), one, two}), {"ab"},
                    table, pieces, header));
  // The cached piece stays in front and both records are appended, although they share one
  // identifier. In the table the later record wins.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(*pieces[0].block, cached);
  EXPECT_EQ(*pieces[1].block, one);
  EXPECT_EQ(*pieces[2].block, two);
  EXPECT_EQ(BlockBytes(table, "ab"), two);
}

TEST(BuildQueryResultTest, LayoutOfHeaderAndPieces) {
  const Bytes a = Record("a", "12345");
  const Bytes c = Record("c", "xy");
  // The middle piece is an empty entry: it adds to the count but puts no gap between the bytes of
  // its neighbours.
  const std::vector<QueryPiece> pieces = {
      {std::make_shared<const Bytes>(a), static_cast<int32_t>(a.size())},
      {nullptr, 0},
      {std::make_shared<const Bytes>(c), static_cast<int32_t>(c.size())},
  };
  // The count of 9 must not reach the result. The copy below stops after the 10 header bytes, and
  // the result's own count comes from the pieces.
  const Bytes head = Head("0000", 20240315, 1830, 9);
  TDFHeader header{};
  std::copy_n(head.begin(), header.size(), header.begin());

  Block result = BuildQueryResult(header, pieces);
  ASSERT_TRUE(result.has_data());
  // The records are 12 + 5 = 17 and 12 + 2 = 14 bytes, so the total is 31 and the result is 47
  // bytes long. The total field leaves out the 16 bytes in front.
  const int32_t total = static_cast<int32_t>(a.size() + c.size());
  ASSERT_EQ(result.length(), total + 16);
  EXPECT_EQ(0, std::memcmp(result.data(), header.data(), 10));
  EXPECT_EQ(ReadUint16(result.data() + 10), 3);
  EXPECT_EQ(ReadInt32(result.data() + 12), total);
  EXPECT_EQ(0, std::memcmp(result.data() + 16, a.data(), a.size()));
  EXPECT_EQ(0, std::memcmp(result.data() + 16 + a.size(), c.data(), c.size()));
}

TEST(BuildQueryResultTest, NoPiecesGivesBareHeader) {
  Block result = BuildQueryResult(TDFHeader{}, {});
  ASSERT_TRUE(result.has_data());
  ASSERT_EQ(result.length(), 16);
  EXPECT_EQ(Bytes(result.data(), result.data() + 16), Bytes(16, 0));
}

TEST(BuildQueryResultTest, EmptyEntriesCountButAddNoBytes) {
  // Relies on a default QueryPiece having no block and length 0, the same form as an empty cache
  // entry.
  const std::vector<QueryPiece> pieces(2);
  Block result = BuildQueryResult(TDFHeader{}, pieces);
  ASSERT_TRUE(result.has_data());
  EXPECT_EQ(result.length(), 16);
  EXPECT_EQ(ReadUint16(result.data() + 10), 2);
  EXPECT_EQ(ReadInt32(result.data() + 12), 0);
}

TEST(BuildQueryResultTest, RefusesWhatTheHeaderCannotDescribe) {
  // Four bytes long, so the declared length of 5 below is just one too many.
  const auto block = std::make_shared<const Bytes>(Bytes(4, 1));
  struct Case {
    const char* name;
    std::vector<QueryPiece> pieces;
  } cases[] = {
      {"more pieces than a 16-bit count",
       std::vector<QueryPiece>(65536, QueryPiece{nullptr, 0})},
      {"length beyond the block", {{block, 5}}},
      {"length without a block", {{nullptr, 1}}},
      {"negative length", {{block, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block refused = BuildQueryResult(TDFHeader{}, c.pieces);
    EXPECT_FALSE(refused.has_data());
    EXPECT_EQ(refused.length(), 0);
  }
  // 65535 is the largest count the field can hold and must still be accepted.
  Block most = BuildQueryResult(
      TDFHeader{}, std::vector<QueryPiece>(65535, QueryPiece{nullptr, 0}));
  EXPECT_TRUE(most.has_data());
}

// The sequence of one table query over the cache: a status other than 0000
// leaves empty entries, which a later query takes as pieces of 0 bytes.
TEST(QueryFlowTest, EmptyEntriesAnswerTheNextQuery) {
  CTDFCache table("s-b-a");
  std::vector<QueryPiece> pieces;
  TDFHeader header{};
  ASSERT_TRUE(Store(Head("0001", 20991231, 2359, 0), {"x", "y"}, table, pieces,
                    header));
  Block first = BuildQueryResult(header, pieces);
  ASSERT_TRUE(first.has_data());
  EXPECT_EQ(first.length(), 16);
  EXPECT_EQ(0, std::memcmp(first.data(), "0001", 4));
  // The response brought no pieces, so the first result counts 0 although two entries were stored.
  // The second, built from those entries, counts 2; both are 16 bytes long.
  EXPECT_EQ(ReadUint16(first.data() + 10), 0);

  std::vector<QueryPiece> again;
  for (const char* field : {"x", "y"}) {
    QueryPiece piece;
    ASSERT_TRUE(table.Get(field, piece.block, piece.length));
    again.push_back(piece);
  }
  // No new response has arrived, so the header comes from the table, which kept the one stored
  // with the entries.
  Block second = BuildQueryResult(table.GetHeader(), again);
  ASSERT_TRUE(second.has_data());
  EXPECT_EQ(second.length(), 16);
  EXPECT_EQ(ReadUint16(second.data() + 10), 2);
  EXPECT_EQ(ReadInt32(second.data() + 12), 0);
}

}  // namespace
}  // namespace bek
