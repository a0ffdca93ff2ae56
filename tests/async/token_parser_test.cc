/*
 * Feeds hand-built response bodies to the query, check and cancel parsers and compares what they
 * leave in a CTokenResult. CreateParser picks the parser from command 4, 5 or 6. The result goes
 * in already holding the field key and comes back with a status and, depending on command and
 * status text, either data led by that key or a query id. The return value of Parse is separate
 * from the status: a well-formed body with a failure status still returns true, and false marks a
 * body whose length field is unacceptable.
 */
#include "async/token_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/token_result.h"

namespace bek {
namespace {

// A response body: status text, then L little-endian (unless `with_length`
// is false), then the payload bytes.
std::vector<unsigned char> Body(std::string status, int32_t l,
                                std::string payload = "",
                                bool with_length = true) {
  std::vector<unsigned char> bytes(status.begin(), status.end());
  if (with_length) {
    // The length is passed separately from the payload, so a body can claim a size it does not
    // have. Going through unsigned gives negative values a defined bit pattern: -1 is written as
    // four 0xff bytes.
    const uint32_t raw = static_cast<uint32_t>(l);
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<unsigned char>(raw >> shift));
    }
  }
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Bytes without a length field, for bodies that end before the 8-byte header is complete.
std::vector<unsigned char> Raw(std::string text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// Parses a heap copy of exactly the body's size, so that ASan catches any
// read past it.
bool ParseExact(const CTokenParser& parser,
                const std::vector<unsigned char>& body, CTokenResult& result) {
  auto copy = std::make_unique<unsigned char[]>(body.size() ? body.size() : 1);
  std::copy(body.begin(), body.end(), copy.get());
  // An empty body is passed as null with size 0, so the spare byte allocated for it is never
  // offered to the parser.
  return parser.Parse(body.empty() ? nullptr : copy.get(),
                      static_cast<int32_t>(body.size()), result);
}

// Absent data becomes an empty string, which lets the tables write "" for none. The explicit
// length keeps the zero bytes that pad a short key.
std::string DataOf(const CTokenResult& result) {
  if (result.data() == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(result.data()),
                     static_cast<size_t>(result.length()));
}

TEST(TokenResultTest, NewResultIsEmpty) {
  CTokenResult result;
  EXPECT_EQ(result.data(), nullptr);
  EXPECT_EQ(result.length(), 0);
  EXPECT_EQ(result.query_id(), "");
  // Reads five bytes because the key is four bytes plus a terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.key()), 5),
            std::string(5, '\0'));
}

TEST(TokenResultTest, KeyKeepsAtMostFourBytesZeroFilled) {
  struct Case {
    std::string field;
    std::string key;  // 5 bytes, terminating zero included
  } cases[] = {
      {"AB", std::string("AB\0\0\0", 5)},
      {"ABCD", std::string("ABCD\0", 5)},
      {"ABCDEFG", std::string("ABCD\0", 5)},
      {"", std::string(5, '\0')},
  };
  CTokenResult result;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Fills all four bytes first, so that a shorter key has to clear what was there: "AB" after
    // "WXYZ" must give "AB" and zeros, not "ABYZ".
    result.SetKey("WXYZ");
    result.SetKey(c.field);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.key()), 5),
              c.key);
  }
}

TEST(TokenParserTest, CreateParserByCommand) {
  EXPECT_NE(dynamic_cast<CTokenParserQuery*>(CreateParser(4).get()), nullptr);
  EXPECT_NE(dynamic_cast<CTokenParserCheck*>(CreateParser(5).get()), nullptr);
  EXPECT_NE(dynamic_cast<CTokenParserCancel*>(CreateParser(6).get()), nullptr);
  // Includes the neighbours 3 and 7 of the valid range as well as zero, negative and large
  // commands; all of them yield null.
  for (int32_t cmd : {0, 1, 3, 7, 8, -4, 1000}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(CreateParser(cmd), nullptr);
  }
}

TEST(TokenParserTest, BaseParserAcceptsAndClassifiesNothing) {
  CTokenParser parser;
  CTokenResult result;
  const auto body = Body("0000", 3, "xyz");
  EXPECT_TRUE(ParseExact(parser, body, result));
  EXPECT_EQ(result.status(), kTokenFailed);
  EXPECT_EQ(result.data(), nullptr);
  EXPECT_EQ(parser.Classify("0000"), kTokenFailed);
}

// The same text means different things to each parser: "0001" is 1 for a query, 3 for a check and
// 7 for a cancel. Only an exact four-character match counts, so "000" and "00000" both fall to 8.
TEST(TokenParserTest, ClassifyTable) {
  struct Case {
    const char* text;
    int32_t query;
    int32_t check;
    int32_t cancel;
  } cases[] = {
      {"0000", 0, 0, 8}, {"0001", 1, 3, 7},  {"0010", 2, 2, 8},
      {"0020", 8, 6, 4}, {"9999", 8, 8, 3},  {"", 8, 8, 8},
      {"000", 8, 8, 8},  {"00000", 8, 8, 8}, {"0x00", 8, 8, 8},
      {"1000", 8, 8, 8},
  };
  CTokenParserQuery query;
  CTokenParserCheck check;
  CTokenParserCancel cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(query.Classify(c.text), c.query);
    EXPECT_EQ(check.Classify(c.text), c.check);
    EXPECT_EQ(cancel.Classify(c.text), c.cancel);
  }
}

// One body through each of the three parsers, key "AB".
TEST(TokenParserTest, ParseTable) {
  // The explicit size keeps the two padding zeros, which a plain literal conversion would drop.
  const std::string key_ab("AB\0\0", 4);
  struct Case {
    const char* name;
    std::vector<unsigned char> body;
    int cmd;  // 4 query, 5 check, 6 cancel
    bool ok;
    int32_t status;
    std::string data;      // key + payload, "" for none
    std::string query_id;  // "" when left unset
  } cases[] = {
      {"query pending", Body("0010", 6, "Q12345"), 4, true, 2, "", "Q12345"},
      {"query data", Body("0000", 3, "xyz"), 4, true, 0, key_ab + "xyz", ""},
      {"query data if any", Body("0001", 2, "pq"), 4, true, 1, key_ab + "pq",
       ""},
      {"query 0001 no data", Body("0001", 0), 4, true, 1, "", ""},
      {"query 0000 L=0", Body("0000", 0), 4, true, 0, "", ""},
      {"query pending L=0", Body("0010", 0), 4, true, 2, "", ""},
      {"query 9999", Body("9999", 0), 4, true, 8, "", ""},
      {"query 0020", Body("0020", 0), 4, true, 8, "", ""},
      {"query trailing bytes ignored", Body("0000", 1, "xyz"), 4, true, 0,
       key_ab + "x", ""},
      {"check data", Body("0000", 3, "xyz"), 5, true, 0, key_ab + "xyz", ""},
      {"check pending keeps no id", Body("0010", 6, "Q99999"), 5, true, 2, "",
       ""},
      {"check 0001", Body("0001", 3, "xyz"), 5, true, 3, "", ""},
      {"check 0020", Body("0020", 0), 5, true, 6, "", ""},
      {"check 9999", Body("9999", 0), 5, true, 8, "", ""},
      {"cancel 0020", Body("0020", 0), 6, true, 4, "", ""},
      {"cancel 0020 status only", Raw("0020"), 6, true, 4, "", ""},
      {"cancel 0020 with payload", Body("0020", 5, "abcde"), 6, false, 8, "",
       ""},
      {"cancel 9999", Body("9999", 0), 6, true, 3, "", ""},
      {"cancel 0001", Body("0001", 0), 6, true, 7, "", ""},
      {"cancel 0000", Body("0000", 0), 6, true, 8, "", ""},
  };
  // For "query data", L is 3, so the expected data is 4 key bytes plus "xyz", length 7. With L 1
  // the bytes after "x" are ignored and the length is 5. With L 0 there is no data at all, not a
  // lone key. A cancel response that carries a payload is rejected even though its length fits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = CreateParser(c.cmd);
    // Stops here on null, since the parser is dereferenced below.
    ASSERT_NE(parser, nullptr);
    CTokenResult result;
    // Parse is given no field identifier, so the key in front of the data has to come from the
    // result.
    result.SetKey("AB");
    EXPECT_EQ(ParseExact(*parser, c.body, result), c.ok);
    EXPECT_EQ(result.status(), c.status);
    EXPECT_EQ(DataOf(result), c.data);
    EXPECT_EQ(result.length(), static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(result.query_id(), c.query_id);
  }
}

// Short bodies: under 4 bytes the status text is empty, under 8 L is 0.
TEST(TokenParserTest, ShortBodies) {
  struct Case {
    const char* name;
    std::vector<unsigned char> body;
    int32_t query;
    int32_t check;
    int32_t cancel;
  } cases[] = {
      {"0 bytes", Raw(""), 8, 8, 8},
      {"2 bytes", Raw("00"), 8, 8, 8},
      {"4 bytes 0010", Raw("0010"), 2, 2, 8},
      {"7 bytes 0000", Raw("0000abc"), 0, 0, 8},
      {"7 bytes 0020", Raw("0020abc"), 8, 6, 4},
      {"7 bytes 9999", Raw("9999abc"), 8, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t expected[] = {c.query, c.check, c.cancel};
    for (int cmd = 4; cmd <= 6; ++cmd) {
      SCOPED_TRACE(cmd);
      CTokenResult result;
      result.SetKey("AB");
      // A body too short to hold a status still parses successfully; it is the status that reports
      // failure. In "0000abc" the three trailing bytes are an incomplete length field, so they
      // count as neither length nor payload.
      EXPECT_TRUE(ParseExact(*CreateParser(cmd), c.body, result));
      EXPECT_EQ(result.status(), expected[cmd - 4]);
      EXPECT_EQ(result.data(), nullptr);
      EXPECT_EQ(result.length(), 0);
      EXPECT_EQ(result.query_id(), "");
    }
  }
}

TEST(TokenParserTest, NullBodyIsEmpty) {
  for (int cmd = 4; cmd <= 6; ++cmd) {
    SCOPED_TRACE(cmd);
    CTokenResult result;
    // The claimed size of 100 must not lead to a read through the null pointer.
    EXPECT_TRUE(CreateParser(cmd)->Parse(nullptr, 100, result));
    EXPECT_EQ(result.status(), kTokenFailed);
    EXPECT_EQ(result.data(), nullptr);
  }
}

// A length field that does not fit the body is a broken response for every
// parser: status 8, no data, no query id, false; nothing is read past the
// body (ParseExact gives the parser an exact heap copy).
TEST(TokenParserTest, BadLengthIsBrokenResponse) {
  struct Case {
    const char* name;
    std::vector<unsigned char> body;
  } cases[] = {
      {"negative", Body("0000", -1, "xyz")},
      {"most negative", Body("0010", INT32_MIN, "Q1")},
      {"one too many", Body("0000", 4, "xyz")},
      {"pending oversized", Body("0010", 7, "Q12345")},
      {"huge", Body("0000", INT32_MAX, "xyz")},
      {"no payload at all", Body("0010", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int cmd = 4; cmd <= 6; ++cmd) {
      SCOPED_TRACE(cmd);
      CTokenResult result;
      result.SetKey("AB");
      // Values set beforehand show what a broken response touches: the pending status must be
      // overwritten with failed, while the earlier query id must survive.
      result.set_query_id("kept");
      result.set_status(kTokenPending);
      EXPECT_FALSE(ParseExact(*CreateParser(cmd), c.body, result));
      EXPECT_EQ(result.status(), kTokenFailed);
      EXPECT_EQ(result.data(), nullptr);
      EXPECT_EQ(result.length(), 0);
      EXPECT_EQ(result.query_id(), "kept");
    }
  }
}

TEST(TokenParserTest, PendingIdKeepsEveryByte) {
  CTokenParserQuery parser;
  CTokenResult result;
  // The embedded zero would cut the id to "Q" if it were handled as a C string.
  const std::string id("Q\0z 7", 5);
  EXPECT_TRUE(ParseExact(parser, Body("0010", 5, id), result));
  EXPECT_EQ(result.query_id(), id);
}

}  // namespace
}  // namespace bek
