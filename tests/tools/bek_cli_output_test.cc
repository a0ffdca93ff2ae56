// Decoding and showing result blocks: every shape the engine hands back,
// every malformed block a server could cause, and JSON that stays valid
// whatever bytes it carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bek_cli_json.h"
#include "bekobj/bekobj.h"
#include "output.h"
#include "progress.h"
#include "result_view.h"
#include "served_request.h"

namespace bek::cli {
namespace {

using namespace std::string_literals;
using testing::Json;
using testing::ParseJson;

// Lowest byte first, whatever the byte order of the machine running the test: 11 becomes 0b 00 00
// 00. The cast to unsigned makes negative values well defined to split, so -1 becomes ff ff ff ff,
// which the malformed blocks below rely on.
std::string Le32(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  return {static_cast<char>(bits & 0xff), static_cast<char>(bits >> 8 & 0xff),
          static_cast<char>(bits >> 16 & 0xff),
          static_cast<char>(bits >> 24 & 0xff)};
}

// 1230 is 0x04ce and becomes ce 04. The upper byte needs no mask because the value has just 16
// bits.
std::string Le16(uint16_t value) {
  return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

// Pads with NUL bytes or cuts to exactly four, so "KEY" gets one NUL and "NAME" none. The argument
// is taken by value because it is resized in place.
std::string Field4(std::string id) {
  id.resize(4, '\0');
  return id;
}

// Twelve bytes of header, made of the field id, a zero number and the data length, and then the
// data. NAME with "Alice Smith" takes 12 + 11 = 23 bytes.
std::string Record(const std::string& field, const std::string& data) {
  return Field4(field) + Le32(0) + Le32(static_cast<int32_t>(data.size())) +
         data;
}

// A result block as the engine builds it: header, then the pieces.
std::string TableBlock(const std::string& status, int32_t date, uint16_t time,
                       uint16_t pieces, const std::string& body) {
  // The header is 4 + 4 + 2 + 2 + 4 = 16 bytes and ends with the body's size. That size is
  // computed, but the piece count is the caller's, so a test can make it disagree with the records
  // in the body.
  return Field4(status) + Le32(date) + Le16(time) + Le16(pieces) +
         Le32(static_cast<int32_t>(body.size())) + body;
}

// Copies by range and not as a C string, so NUL bytes inside the text survive.
Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Passes the size along with the pointer because blocks contain NUL bytes. On a refusal, why
// receives the reason if the caller gave a place for it.
std::optional<TableResult> DecodeTable(const std::string& block,
                                       std::string* why = nullptr) {
  return DecodeTableResult(reinterpret_cast<const uint8_t*>(block.data()),
                           block.size(), why);
}

TEST(BekCliOutputTest, DecodesATableResult) {
  // Announces three pieces but holds two records, which leaves one piece without bytes. The body
  // is 23 bytes for NAME and 15 for KEY, the 38 bytes expected in the text further down.
  const std::string block = TableBlock(
      "0000", 20250131, 1230, 3,
      Record("NAME", "Alice Smith") + Record("KEY", "\x00\x01\xff"s));
  const auto table = DecodeTable(block);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->status, "0000");
  EXPECT_EQ(table->expiry_date, 20250131);
  EXPECT_EQ(table->expiry_time, 1230);
  EXPECT_EQ(table->piece_count, 3);
  ASSERT_EQ(table->records.size(), 2u);
  EXPECT_EQ(table->records[0].field, "NAME");
  EXPECT_EQ(AsText(table->records[0].data), "Alice Smith");
  EXPECT_EQ(table->records[1].field, "KEY");
  EXPECT_EQ(AsText(table->records[1].data), "\x00\x01\xff"s);
  // The third piece is an empty entry: counted, no bytes.
  EXPECT_EQ(table->empty_pieces, 1u);

  // The initializers go by position, so they depend on the order of Outcome's fields. The 4 after
  // the data is the elapsed time that shows up as "4 ms".
  const std::string text = FormatHuman(
      Outcome{"query", 3, false, Outcome::End::kResult, "", 0, 0, 3, 0, true,
              ToBytes(block), 4, 0, std::nullopt, std::nullopt});
  EXPECT_NE(text.find("query: Ok (0), 4 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("expires 2025-01-31 12:30, 3 pieces, 38 bytes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("NAME       11  \"Alice Smith\""), std::string::npos)
      << text;
  // These bytes are not text, so they appear as hex, whereas the name above appears in quotes.
  EXPECT_NE(text.find("KEY         3  00 01 ff"), std::string::npos) << text;
  EXPECT_NE(text.find("1 empty entry"), std::string::npos) << text;
}

// Each row breaks one rule. 15 bytes are one short of the header; a total of 30 faces a record of
// 13 bytes; 8 bytes cannot hold a record header of 12; a length of 100 has 2 bytes behind it; two
// records exceed one announced piece. The negative sizes must not pass as small ones or turn into
// huge ones.
TEST(BekCliOutputTest, RefusesMalformedTableBlocks) {
  struct Case {
    const char* name;
    std::string block;
  } cases[] = {
      {"shorter than the header", std::string(15, '\0')},
      {"total beyond the block", Field4("0000") + Le32(0) + Le16(0) + Le16(1) +
                                     Le32(30) + Record("A", "x")},
      {"negative total",
       Field4("0000") + Le32(0) + Le16(0) + Le16(0) + Le32(-1)},
      {"record header cut off", TableBlock("0000", 0, 0, 1, "ABCD\0\0\0\0"s)},
      {"record length past the end",
       TableBlock("0000", 0, 0, 1, Field4("A") + Le32(0) + Le32(100) + "xy")},
      {"negative record length",
       TableBlock("0000", 0, 0, 1, Field4("A") + Le32(0) + Le32(-5) + "xy")},
      {"more records than pieces",
       TableBlock("0000", 0, 0, 1, Record("A", "1") + Record("B", "2"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so a reason left by an earlier row cannot satisfy the check that
    // there is one.
    std::string why;
    EXPECT_FALSE(DecodeTable(c.block, &why));
    EXPECT_FALSE(why.empty());
    // Shown as raw bytes instead, and JSON stays valid.
    const Bytes bytes = ToBytes(c.block);
    EXPECT_NE(DescribeDataHuman(DataKind::kTable, bytes, true)
                  .find("not a table result"),
              std::string::npos);
    Json json;
    // Must hold before the fields are looked up, since the lines below dereference what Get
    // returns.
    ASSERT_TRUE(
        ParseJson(DescribeDataJson(DataKind::kTable, bytes, true), &json));
    EXPECT_EQ(json.Get("kind")->text, "raw");
    // The hex carries the complete block, header included, so nothing of a refused block is lost
    // in the output.
    EXPECT_EQ(json.Get("hex")->text, HexString(c.block));
  }
}

// Sixteen zero bytes are exactly one header with an empty body, so this decodes where the 15 bytes
// of the test above are refused. The status of four NULs reads as an empty string.
TEST(BekCliOutputTest, EmptyTableFromAFreshCache) {
  // What a query on an unreachable server yields for a new key.
  const auto table = DecodeTable(std::string(16, '\0'));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->status, "");
  EXPECT_EQ(table->piece_count, 0);
  EXPECT_TRUE(table->records.empty());
  const std::string text =
      DescribeDataHuman(DataKind::kTable, Bytes(16, 0), true);
  EXPECT_NE(text.find("table status empty, expires none"), std::string::npos)
      << text;
}

// A status body is a four-byte status, a four-byte length and the payload, and the length must
// match the remaining bytes exactly. For the ten bytes of "account ok", 10 decodes and 11 does
// not; 2 for "abc" fails as well, so surplus bytes are not ignored. Bodies that do not decode are
// still shown, as plain data with their total size, such as 4 + 4 + 10 = 18.
TEST(BekCliOutputTest, StatusBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool decoded;
    const char* human;
  } cases[] = {
      {"text payload", "0000" + Le32(10) + "account ok", true,
       "server status \"0000\", payload \"account ok\""},
      {"no payload", "0020" + Le32(0), true,
       "server status \"0020\", no payload"},
      {"length too long", "0000" + Le32(11) + "account ok", false,
       "data, 18 bytes: 30 30 30 30 0b 00 00 00"},
      {"length too short", "0000" + Le32(2) + "abc", false, "data, 11 bytes"},
      {"negative length", "0000" + Le32(-1), false, "data, 8 bytes"},
      {"too short for a length", "0000", false, "data, 4 bytes: \"0000\""},
      {"binary", "\x01\x02\x03"s, false, "data, 3 bytes: 01 02 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const uint8_t*>(c.body.data());
    // Checked apart from the text below, so a row tells whether decoding or display went wrong.
    EXPECT_EQ(DecodeStatusBody(data, c.body.size()).has_value(), c.decoded);
    const std::string text =
        DescribeDataHuman(DataKind::kStatusBody, ToBytes(c.body), true);
    EXPECT_NE(text.find(c.human), std::string::npos) << text;
  }
}

TEST(BekCliOutputTest, AsyncData) {
  // The s suffix keeps the written NUL, which makes the key four bytes wide; without it the NUL
  // would end the string and the payload would start one byte early.
  const std::string block = "BAL\0"s + "1024.50";
  const auto data = DecodeAsyncData(
      reinterpret_cast<const uint8_t*>(block.data()), block.size());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->key, "BAL");
  EXPECT_EQ(AsText(data->payload), "1024.50");
  EXPECT_EQ(DescribeDataHuman(DataKind::kAsync, ToBytes(block), true),
            "  field \"BAL\", 7 bytes: \"1024.50\"\n");
  // Two bytes cannot fill the four-byte key, and a null pointer with length zero has to be refused
  // without being read.
  EXPECT_FALSE(DecodeAsyncData(reinterpret_cast<const uint8_t*>("AB"), 2));
  EXPECT_FALSE(DecodeAsyncData(nullptr, 0));
  // A query that ended without data (the server's "0001" with no payload)
  // is delivered as an empty block: nothing to decode, and no complaint.
  EXPECT_EQ(DescribeDataHuman(DataKind::kAsync, Bytes{}, true), "  no data\n");
  EXPECT_EQ(DescribeDataJson(DataKind::kAsync, Bytes{}, true), "null");
  // A short block that is not empty still shows as what it is.
  EXPECT_NE(DescribeDataHuman(DataKind::kAsync, ToBytes("AB"), true)
                .find("not asynchronous query data"),
            std::string::npos);
}

TEST(BekCliOutputTest, DataKindFollowsTheCommandAndTheMode) {
  // The second argument tells a queued request from a direct one. It makes a difference for
  // command 4 below, while 8 and 0 have no data to show.
  EXPECT_EQ(DataKindFor(1, false), DataKind::kStatusBody);
  EXPECT_EQ(DataKindFor(10, true), DataKind::kStatusBody);
  EXPECT_EQ(DataKindFor(3, true), DataKind::kTable);
  // Command 4: the poll manager delivers key and payload; GetData returns
  // the server's body.
  EXPECT_EQ(DataKindFor(4, true), DataKind::kAsync);
  EXPECT_EQ(DataKindFor(4, false), DataKind::kStatusBody);
  EXPECT_EQ(DataKindFor(8, false), DataKind::kNone);
  EXPECT_EQ(DataKindFor(0, false), DataKind::kNone);
}

// Known result codes map to ten plus the code, so 1 gives 11 and 9 gives 19. Codes outside that
// set, such as -7 and 1000, share 30, which keeps them from running into other exit codes. When
// the request did not end with a result, the way it ended decides.
TEST(BekCliOutputTest, ExitCodes) {
  struct Case {
    Outcome::End end;
    int32_t result;
    int exit_code;
    // Rows that leave this out get 0, meaning that Cancel found the request. The same end gives
    // exit code 0 with that answer and 4 with E_FAIL.
    int32_t cancel_result = 0;  // kCancelled: Cancel's answer
  } cases[] = {
      {Outcome::End::kResult, 0, 0},
      {Outcome::End::kResult, 1, 11},
      {Outcome::End::kResult, 2, 12},
      {Outcome::End::kResult, 3, 13},
      {Outcome::End::kResult, 4, 14},
      {Outcome::End::kResult, 5, 15},
      {Outcome::End::kResult, 9, 19},
      {Outcome::End::kResult, -7, 30},
      {Outcome::End::kResult, 1000, 30},
      {Outcome::End::kNotAccepted, 0, 1},
      {Outcome::End::kTimedOut, 0, 3},
      {Outcome::End::kCancelled, 0, 0},
      {Outcome::End::kCancelled, 0, 4, bek::E_FAIL},
      {Outcome::End::kNoResult, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    Outcome outcome;
    outcome.end = c.end;
    outcome.result = c.result;
    outcome.cancel_result = c.cancel_result;
    EXPECT_EQ(ExitCodeFor(outcome), c.exit_code);
  }
  EXPECT_EQ(ResultCodeName(0), "Ok");
  EXPECT_EQ(ResultCodeName(1), "NoResponse");
  EXPECT_EQ(ResultCodeName(2), "BadParameters");
  EXPECT_EQ(ResultCodeName(3), "HttpError");
  EXPECT_EQ(ResultCodeName(4), "NotConnected");
  EXPECT_EQ(ResultCodeName(5), "NotPerformed");
  EXPECT_EQ(ResultCodeName(9), "AccountDenied");
  // 7 falls in the gap between the named codes 5 and 9, so a name must not be assumed for every
  // number up to the highest.
  EXPECT_EQ(ResultCodeName(7), "Unknown");
}

// Bytes that are not valid UTF-8 are replaced one by one with U+FFFD (ef bf bd). In the invalid
// row, ff and c3 give one each, the "(" after c3 is kept, and the surrogate ed a0 80 gives three.
// The cut-off e2 82 gives two.
TEST(BekCliOutputTest, JsonStringsStayValidForAnyBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;  // what a JSON reader gets back
  } cases[] = {
      {"quotes and backslash", "say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"control characters", "\x01\b\f\n\r\t\x1f\x7f"s,
       "\x01\b\f\n\r\t\x1f\x7f"s},
      {"nul", "a\0b"s, "a\0b"s},
      {"utf-8", "\xe2\x82\xac \xf0\x9f\x98\x80",
       "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"invalid utf-8", "\xff\xc3(\xed\xa0\x80",
       "\xef\xbf\xbd\xef\xbf\xbd("
       "\xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd"},
      {"cut off sequence", "ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json;
    // Prints the encoded form on failure, because the parser's refusal alone would not show which
    // escape is wrong.
    ASSERT_TRUE(ParseJson(JsonString(c.text), &json)) << JsonString(c.text);
    EXPECT_EQ(json.text, c.decoded);
  }
}

TEST(BekCliOutputTest, JsonOutcomes) {
  Outcome table;
  table.command = "query";
  table.cmd = 3;
  table.delivered_cmd = 3;
  table.queued = true;
  table.cookie = 7;
  table.has_data = true;
  // The first record puts quotes and a newline into both a field name and its data, which have to
  // be escaped in the JSON. The second is binary and cannot be given as text.
  table.data = ToBytes(TableBlock(
      "0000", 20250131, 1230, 2,
      Record("Q\"", "he said \"hi\"\n") + Record("BIN", "\xff\x00\x80"s)));
  Json json;
  ASSERT_TRUE(ParseJson(FormatJson(table), &json)) << FormatJson(table);
  EXPECT_EQ(json.Get("command")->text, "query");
  EXPECT_EQ(json.Get("mode")->text, "queued");
  EXPECT_EQ(json.Get("outcome")->text, "result");
  EXPECT_EQ(json.Get("cookie")->number, 7);
  EXPECT_EQ(json.Get("result")->number, 0);
  EXPECT_EQ(json.Get("result_name")->text, "Ok");
  EXPECT_EQ(json.Get("exit_code")->number, 0);
  const Json* data = json.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("kind")->text, "table");
  EXPECT_EQ(data->Get("expiry_date")->number, 20250131);
  const Json& records = *data->Get("records");
  // Stops the test before the lines below index the two records.
  ASSERT_EQ(records.items.size(), 2u);
  EXPECT_EQ(records.items[0].Get("field")->text, "Q\"");
  EXPECT_EQ(records.items[0].Get("text")->text, "he said \"hi\"\n");
  // For binary data, text is present with the value null, and the bytes are found under hex.
  EXPECT_TRUE(records.items[1].Get("text")->IsNull());
  EXPECT_EQ(records.items[1].Get("hex")->text, "ff0080");

  Outcome cancelled;
  cancelled.command = "async";
  cancelled.cmd = 4;
  cancelled.queued = true;
  cancelled.end = Outcome::End::kCancelled;
  // Cancel found the request: what --cancel-after asked for, exit 0.
  cancelled.cancel_result = 0;
  Json cancelled_json;
  ASSERT_TRUE(ParseJson(FormatJson(cancelled), &cancelled_json));
  EXPECT_EQ(cancelled_json.Get("outcome")->text, "cancelled");
  EXPECT_EQ(cancelled_json.Get("exit_code")->number, 0);
  // The key is absent altogether, not null: a cancelled request has no result to report.
  EXPECT_EQ(cancelled_json.Get("result"), nullptr);
  // Cancel no longer found it.
  cancelled.cancel_result = bek::E_FAIL;
  ASSERT_TRUE(ParseJson(FormatJson(cancelled), &cancelled_json));
  EXPECT_EQ(cancelled_json.Get("exit_code")->number, 4);

  Outcome refused;
  refused.command = "xml";
  refused.end = Outcome::End::kNotAccepted;
  // Names the call that refused the request and what it returned. The exit code 1 expected below
  // comes from kNotAccepted and merely equals this return value.
  refused.facade_call = "GetData";
  refused.facade_result = 1;
  Json refused_json;
  ASSERT_TRUE(ParseJson(FormatJson(refused), &refused_json));
  EXPECT_EQ(refused_json.Get("facade_call")->text, "GetData");
  EXPECT_EQ(refused_json.Get("facade_result")->number, 1);
  EXPECT_EQ(refused_json.Get("exit_code")->number, 1);
}

TEST(BekCliOutputTest, Previews) {
  EXPECT_EQ(Preview("plain", 60), "\"plain\"");
  EXPECT_EQ(Preview("tab\there \"q\"", 60), "\"tab\\there \\\"q\\\"\"");
  // Of 70 characters, 60 are shown; the dots stand outside the quotes, so they cannot be taken for
  // part of the data.
  EXPECT_EQ(Preview(std::string(70, 'x'), 60),
            "\"" + std::string(60, 'x') + "\"...");
  // Text that fails LooksLikeText is previewed as hex pairs without quotes. The tab above counts
  // as text, the byte 0x01 does not.
  EXPECT_EQ(Preview("\x00\x01"s, 60), "00 01");
  EXPECT_EQ(HexPreview(std::string(5, '\xab'), 3), "ab ab ab ... (2 more)");
  // A multi-byte character is not cut in half.
  EXPECT_EQ(Preview("ab\xe2\x82\xac", 3), "\"ab\xe2\x82\xac\"");
  // The cut at 3 bytes falls inside the three-byte character, which is then shown whole. Here z is
  // left over and brings the dots; in the line above nothing is left, so there are none.
  EXPECT_EQ(Preview("ab\xe2\x82\xacz", 3), "\"ab\xe2\x82\xac\"...");
  // Every escape the quoting knows, each counted as one byte of the cut.
  EXPECT_EQ(Preview("\\\r\n\"x", 4), "\"\\\\\\r\\n\\\"\"...");
  // The literal is split because a hex escape takes in as many hex digits as follow, and the final
  // e would otherwise join \x9f.
  EXPECT_TRUE(
      LooksLikeText("Gr\xc3\xbc\xc3\x9f"
                    "e"));
  EXPECT_FALSE(LooksLikeText("\xc0\xaf"));  // overlong
  EXPECT_FALSE(LooksLikeText("a\x01"));
}

TEST(BekCliOutputTest, Expiry) {
  // The time is hours times 100 plus minutes, so 905 needs a leading zero to read 09:05.
  EXPECT_EQ(FormatExpiry(20250131, 905), "2025-01-31 09:05");
  EXPECT_EQ(FormatExpiry(0, 1230), "none");
  // Either half being zero is enough to mean that there is no expiry.
  EXPECT_EQ(FormatExpiry(20250131, 0), "none");
  // Month 13 and hour 25 do not exist, so the raw numbers are shown instead of a made-up date.
  EXPECT_EQ(FormatExpiry(20251399, 2500), "20251399 2500");
}

// The state is derived from the requests the back-end has served so far. 0010 means pending, 0000
// that the data is there, and another status is quoted as it came.
TEST(BekCliOutputTest, AsyncStates) {
  auto served = [](const char* page, const char* status) {
    return ServedRequest{page, status, ""};
  };
  EXPECT_EQ(AsyncStateText({}), "submitting");
  EXPECT_EQ(AsyncStateText({served("asyncquery", "0010")}),
            "pending; waiting for the engine's poll (every 5 s)");
  // The checkacc entry belongs to another request. It must neither count as a poll nor let its
  // 0000 pass for data being ready, so two polls remain.
  EXPECT_EQ(AsyncStateText(
                {served("asyncquery", "0010"), served("checkacc", "0000"),
                 served("asynccheck", "0010"), served("asynccheck", "0010")}),
            "pending, polled 2 times; next poll within 5 s");
  EXPECT_EQ(AsyncStateText(
                {served("asyncquery", "0010"), served("asynccheck", "0000")}),
            "data ready, being delivered");
  EXPECT_EQ(AsyncStateText({served("asyncquery", "0001")}),
            "server answered 0001");
}

// Five calls with three different states give three lines: the repeated "submitting" at 120 ms and
// "pending" at 5100 ms write nothing. Times are shown in tenths of a second, where 250 ms comes
// out as 0.2.
TEST(BekCliOutputTest, PlainProgressWritesOneLinePerState) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    ProgressLine line(file, /*live=*/false, "async BAL");
    line.Show(0, "submitting");
    line.Show(120, "submitting");
    line.Show(250, "pending");
    line.Show(5100, "pending");
    line.Show(5230, "data ready");
  }
  // A stream open for both must be repositioned between writing and reading; this also takes the
  // reading back to the start.
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += buffer;
  std::fclose(file);
  EXPECT_EQ(text,
            "async BAL: 0.0 s  submitting\n"
            "async BAL: 0.2 s  pending\n"
            "async BAL: 5.2 s  data ready\n");
}

TEST(BekCliOutputTest, LiveProgressRedrawsOneLine) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // The inner block matters: the last clearing sequence is written when line is destroyed, which
    // has to happen before the file is read back.
    ProgressLine line(file, /*live=*/true, "async BAL");
    line.Show(100, "pending");
    line.Show(5100, "data ready");
  }
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += buffer;
  std::fclose(file);
  // Each state overwrites the line; the end clears it. No newline at all.
  EXPECT_EQ(text,
            "\r\033[Kasync BAL: 0.1 s  pending"
            "\r\033[Kasync BAL: 5.1 s  data ready"
            "\r\033[K");
}

}  // namespace
}  // namespace bek::cli
