/*
 * Checks how request targets are split, decoded and described for the log, and how BekModel keeps
 * its table of pending queries. The page tests are tables of input and expected output with no
 * shared state. The model test is one sequence on a single object, where each step relies on the
 * queries submitted before it, so its lines cannot be reordered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bek-server/bek_model.h"
#include "bek-server/pages.h"

namespace bek::server {
namespace {

TEST(BekServerPagesTest, ParseQuerySplitsAndDecodes) {
  struct Case {
    std::string query;
    // Splitting comes before decoding, so the escaped & and = in "a%26b%3Dc" end up as data. Only
    // the first = divides key from value, which keeps "1=2" whole, and empty pieces between &
    // signs are dropped.
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"p=a%26b%3Dc", {{"p", "a&b=c"}}},
      {"p=a+b%2Bc", {{"p", "a b+c"}}},
      {"p=%41%4a%6b", {{"p", "AJk"}}},
      {"p=%00", {{"p", std::string(1, '\0')}}},
      // Broken escapes stay as they are.
      {"p=%", {{"p", "%"}}},
      {"p=%4", {{"p", "%4"}}},
      {"p=%zz%4g", {{"p", "%zz%4g"}}},
      {"p=100%", {{"p", "100%"}}},
      {"%41=x", {{"A", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::pair<std::string, std::string>> got;
    for (const QueryParam& param : ParseQuery(c.query)) {
      got.emplace_back(param.key, param.value);
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(DecodeUrl("a+b", /*plus_is_space=*/false), "a+b");
}

TEST(BekServerPagesTest, PageNameTakesTheLastSegment) {
  struct Case {
    const char* path;
    std::optional<std::string> page;
  } cases[] = {
      {"/bek/checkacc.aspx", "checkacc"},
      {"/a/b/Query2.ASPX", "query2"},
      {"/x.aspx", "x"},
      {"//x.aspx", "x"},
      {"", std::nullopt},
      {"x.aspx", std::nullopt},
      {"/bek/.aspx", std::nullopt},
      {"/bek/x.aspx/", std::nullopt},
      {"/bek/x.asp", std::nullopt},
      {"/bek/aspx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PageName(c.path), c.page);
  }
  // The lookup is case-sensitive and relies on PageName having lowered the name first.
  EXPECT_TRUE(IsKnownPage("asynccancel"));
  EXPECT_FALSE(IsKnownPage("AsyncCancel"));
  EXPECT_FALSE(IsKnownPage("x"));
}

TEST(BekServerPagesTest, DescribeParamsMasksPasswordsOnly) {
  // Password keys match as whole names in any letter case, so pwdx stays visible. The control byte
  // and the backslash are written as \x with two hex digits.
  const std::vector<QueryParam> params = {
      {"aid", "A1"},   {"pwd", "s"},        {"OldPwd", "o"},
      {"NEWPWD", "n"}, {"pwdx", "visible"}, {"k\x01", "v\\"}};
  EXPECT_EQ(DescribeParams(params),
            "aid=A1 pwd=*** OldPwd=*** NEWPWD=*** pwdx=visible k\\x01=v\\x5c");

  const std::vector<QueryParam> many(20, QueryParam{"k", "v"});
  std::string expected;
  // At most 16 parameters are written out; of 20, the remaining 4 are only counted.
  for (int i = 0; i < 16; ++i) expected += "k=v ";
  EXPECT_EQ(DescribeParams(many), expected + "...(4 more)");
}

TEST(BekServerModelTest, OldestQueryIsForgottenWhenTheTableIsFull) {
  DataSet data;
  data.accounts["A"].fields["F"] = "data";
  ModelOptions options;
  // With room for two, submitting Q3 pushes out Q1, while Q2 and Q3 can still be checked and
  // cancelled.
  options.max_queries = 2;
  BekModel model(data, options);
  EXPECT_EQ(model.SubmitQuery("A", "F").payload, "Q1");
  EXPECT_EQ(model.SubmitQuery("A", "F").payload, "Q2");
  EXPECT_EQ(model.SubmitQuery("A", "F").payload, "Q3");
  EXPECT_EQ(model.QueryCount(), 2u);
  EXPECT_EQ(model.CheckQuery("A", "Q1").status, kStatusUnknownQuery);
  EXPECT_EQ(model.CheckQuery("A", "Q2").status, kStatusPending);
  EXPECT_EQ(model.CancelQuery("A", "Q3").status, kStatusCancelled);

  model.SetAsyncDelay(std::chrono::milliseconds(0));
  // With no delay SubmitQuery returns the data itself where it returned a query id before.
  const AsyncAnswer immediate = model.SubmitQuery("A", "F");
  EXPECT_EQ(immediate.status, kStatusOk);
  EXPECT_EQ(immediate.payload, "data");
  EXPECT_EQ(model.QueryCount(), 2u);
}

}  // namespace
}  // namespace bek::server
