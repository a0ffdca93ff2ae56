/*
 * Checks the parser for account data text and the loader that reads such text from a file. Good
 * input is compared as a whole DataSet, so a lost or extra entry fails as well. Bad input must
 * give a message with its line number and leave the target untouched, and the loader puts the file
 * path in front of that message. The sample file and SampleDataSet() have to be edited together,
 * since one test compares them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bek-server/data_set.h"
#include "tools/bek_server_test_util.h"

namespace bek::server {
namespace {

TEST(BekServerDataTest, ParsesEveryDirective) {
  // The lines mix CRLF, tabs, repeated blanks and missing data. Blanks around the data are dropped
  // but inner ones stay: "  two words  " becomes "two words", while "Alice  Smith  " keeps its
  // double blank.
  const std::string text =
      "# comment\n"
      "\n"
      "   # indented comment\n"
      "account A1 password secret\r\n"
      "account\tB2\tpassword  two words  \n"
      "account C3 password\n"
      "field A1 NAME Alice  Smith  \n"
      "field A1 E\n"
      // '#' starts a comment only at the start of a line; here it is data.
      "field A1 TAG a # b\n"
      "hexfield A1 BIN 00ff 7F\t80\n"
      "hexfield B2 NONE\n"
      "expiry 20991231 2359\n";
  DataSet data;
  std::string error;
  ASSERT_TRUE(ParseDataSet(text, &data, &error)) << error;

  DataSet expected;
  expected.accounts["A1"].password = "secret";
  // The explicit length 4 is needed because the first byte is zero: as a plain C string the value
  // would be empty. The bytes come from "00ff 7F\t80", so blanks may stand between pairs and
  // either letter case works.
  expected.accounts["A1"].fields = {
      {"NAME", "Alice  Smith"},
      {"E", ""},
      {"TAG", "a # b"},
      {"BIN", std::string("\x00\xff\x7f\x80", 4)}};
  expected.accounts["B2"].password = "two words";
  expected.accounts["B2"].fields = {{"NONE", ""}};
  expected.accounts["C3"].password = "";
  expected.fixed_expiry = Expiry{20991231, 2359};
  EXPECT_EQ(data, expected);

  // A successful parse replaces earlier content instead of adding to it: the accounts from above
  // are gone by the last check.
  ASSERT_TRUE(ParseDataSet("expiry 0 0", &data, &error)) << error;
  EXPECT_EQ(data.fixed_expiry, (Expiry{0, 0}));
  ASSERT_TRUE(ParseDataSet("", &data, &error)) << error;
  EXPECT_TRUE(data.accounts.empty());
}

TEST(BekServerDataTest, BadLinesAreReportedWithTheirNumber) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"bogus A1", "line 1: unknown directive 'bogus'"},
      {"account", "line 1: account needs an id"},
      {"account A1 secret",
       "line 1: expected 'account <id> password <password>'"},
      {"account A1 password x\naccount A1 password y",
       "line 2: duplicate account A1"},
      {"field A1 NAME x", "line 1: field for undeclared account A1"},
      {"account A1 password x\n\nfield A1",
       "line 3: expected 'field <account> <field-id> <data>'"},
      {"account A1 password x\nfield A1 NAMES x",
       "line 2: field id 'NAMES' must be 1 to 4 bytes without comma"},
      {"account A1 password x\nfield A1 A,B x",
       "line 2: field id 'A,B' must be 1 to 4 bytes without comma"},
      {"account A1 password x\nfield A1 N x\nfield A1 N y",
       "line 3: duplicate field N of account A1"},
      {"account A1 password x\nhexfield A1 N 0g",
       "line 2: hexfield data must be pairs of hexadecimal digits"},
      {"account A1 password x\nhexfield A1 N 012",
       "line 2: hexfield data must be pairs of hexadecimal digits"},
      {"account A1 password x\nhexfield A1 N 0 1",
       "line 2: hexfield data must be pairs of hexadecimal digits"},
      {"expiry 20991231",
       "line 1: expiry needs a date yyyymmdd and a time hhmm"},
      {"expiry 20991231 2359 x", "line 1: expected 'expiry <yyyymmdd> <hhmm>'"},
      {"expiry -1 0", "line 1: expiry needs a date yyyymmdd and a time hhmm"},
      {"expiry 20991331 1200", "line 1: expiry date must be yyyymmdd (or 0)"},
      {"expiry 20991200 1200", "line 1: expiry date must be yyyymmdd (or 0)"},
      {"expiry 991231 1200", "line 1: expiry date must be yyyymmdd (or 0)"},
      {"expiry 20991231 2400", "line 1: expiry time must be hhmm (or 0)"},
      {"expiry 20991231 1260", "line 1: expiry time must be hhmm (or 0)"},
      {"expiry 0 0\nexpiry 0 0", "line 2: second expiry line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DataSet data;
    // The preloaded account shows that a failed parse changes nothing, even when the bad line
    // follows valid ones.
    data.accounts["KEEP"].password = "kept";
    const DataSet before = data;
    std::string error;
    EXPECT_FALSE(ParseDataSet(c.text, &data, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(data, before);
  }
}

TEST(BekServerDataTest, OversizedFieldIsRefused) {
  const std::string text = "account A1 password x\nfield A1 BIG " +
                           std::string(kMaxFieldDataSize + 1, 'x') + "\n";
  DataSet data;
  std::string error;
  EXPECT_FALSE(ParseDataSet(text, &data, &error));
  EXPECT_EQ(error, "line 2: field data longer than 1 MiB");
}

TEST(BekServerDataTest, SampleFileIsTheBuiltInSet) {
  DataSet from_file;
  std::string error;
  ASSERT_TRUE(LoadDataFile(BEK_SERVER_SAMPLE_DATA_FILE, &from_file, &error))
      << error;
  EXPECT_EQ(from_file, SampleDataSet());
  // Two empty sets would also be equal, so some known entries are pinned. The HTTP tests log in
  // with this account and password.
  ASSERT_EQ(from_file.accounts.count("A1"), 1u);
  EXPECT_EQ(from_file.accounts["A1"].password, "secret");
  EXPECT_EQ(from_file.accounts["A1"].fields["NAME"], "Alice Smith");
  EXPECT_GE(from_file.accounts.size(), 2u);
}

TEST(BekServerDataTest, LoadDataFileNamesTheFile) {
  DataSet data;
  std::string error;
  EXPECT_FALSE(LoadDataFile("/nonexistent/bek-data.txt", &data, &error));
  EXPECT_EQ(error, "/nonexistent/bek-data.txt: cannot open");

  const testing::TempFile file("account A1 password x\nfield A2 N y\n");
  EXPECT_FALSE(LoadDataFile(file.path(), &data, &error));
  EXPECT_EQ(error, file.path() + ": line 2: field for undeclared account A2");
}

}  // namespace
}  // namespace bek::server
