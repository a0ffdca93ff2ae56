#include "base/url_encode.h"

#include <gtest/gtest.h>

#include <limits>

#include "commands/service_url.h"

namespace bek {
namespace {

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b=c", "a%26b%3Dc"},
      {"p w+d%", "p%20w%2Bd%25"},
      {"a,b", "a%2Cb"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("x\0y", 3), "x%00y"},
      {"?#/", "%3F%23%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.out);
    std::string appended = "k=";
    AppendPercentEncoded(appended, c.in);
    EXPECT_EQ(appended, "k=" + c.out);
  }
}

TEST(MaskPasswordsTest, ReplacesPasswordValuesOnly) {
  const std::string mask(kPasswordMask);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://h/v/checkacc.aspx?sid=1&bid=2&aid=3&pwd=secret&kpid=5",
       "http://h/v/checkacc.aspx?sid=1&bid=2&aid=3&pwd=" + mask + "&kpid=5"},
      {"http://h/v/changepwd.aspx?SID=1&AID=3&oldpwd=a%26b&newpwd=x",
       "http://h/v/changepwd.aspx?SID=1&AID=3&oldpwd=" + mask +
           "&newpwd=" + mask},
      {"http://h/v/c.aspx?PWD=x", "http://h/v/c.aspx?PWD=" + mask},
      {"http://h/v/c.aspx?pwd=", "http://h/v/c.aspx?pwd=" + mask},
      {"http://h/v/c.aspx?mypwd=x&pwdx=y", "http://h/v/c.aspx?mypwd=x&pwdx=y"},
      {"http://h/v/no-query", "http://h/v/no-query"},
      {"u?pwd=a=b&x=1", "u?pwd=" + mask + "&x=1"},
      {"u?=pwd&pwd&pwd=", "u?=pwd&pwd&pwd=" + mask},
      {"u?", "u?"},
      {"http://h/v/c.aspx?a=1&&pwd=zz#frag",
       "http://h/v/c.aspx?a=1&&pwd=" + mask + "#frag"},
      // Host and virtual directory are inserted as given and may carry "?"
      // or "#"; no such character may hide a password from the mask.
      {"http://h/a?#/checkacc.aspx?sid=1&pwd=secret&kpid=5",
       "http://h/a?#/checkacc.aspx?sid=1&pwd=" + mask + "&kpid=5"},
      {"http://h/a?b/c.aspx?pwd=secret", "http://h/a?b/c.aspx?pwd=" + mask},
      {"http://h#x/a/c.aspx?sid=1&newpwd=secret",
       "http://h#x/a/c.aspx?sid=1&newpwd=" + mask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPasswords(c.in), c.out);
    // Appended form: what is already in the line stays in front.
    std::string line = "Get URL: time=3 ms URL=";
    AppendMaskedPasswords(line, c.in);
    EXPECT_EQ(line, "Get URL: time=3 ms URL=" + c.out);
  }
}

// The separators are looked for a word at a time: each kind, at every place
// of a word, and pieces of every length up to a few words, are still seen.
TEST(MaskPasswordsTest, SeparatorsAtEveryPlaceAreSeen) {
  const std::string mask(kPasswordMask);
  for (size_t pad = 0; pad <= 24; ++pad) {
    const std::string a(pad, 'a');
    const std::string b(pad % 9 + 1, 'b');
    for (const char* separator : {"&", "?", "#"}) {
      SCOPED_TRACE(::testing::Message()
                   << "pad " << pad << " separator " << separator);
      const std::string head = "http://h/v/c.aspx?" + a + "=1" + separator;
      EXPECT_EQ(MaskPasswords(head + "pwd=" + b + "secret&" + b + "=2"),
                head + "pwd=" + mask + "&" + b + "=2");
      EXPECT_EQ(MaskPasswords(head + b + "pwd=x"), head + b + "pwd=x");
      EXPECT_EQ(MaskPasswords(head + "newpwd" + b + "=x"),
                head + "newpwd" + b + "=x");
    }
  }
}

TEST(MaskPasswordsTest, MaskDoesNotRevealLength) {
  EXPECT_EQ(MaskPasswords("u?pwd=a"), MaskPasswords("u?pwd=averylongpassword"));
}

TEST(TextToIntTest, DecimalPrefixConversion) {
  struct Case {
    std::string in;
    int32_t out;
  } cases[] = {
      {"7", 7},
      {"  42", 42},
      {"-3", -3},
      {"+5", 5},
      {"12ab", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"1.5", 1},
      {" \t-0012", -12},
      {"99999999999999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int32_t>::min()},
      {"2147483648", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TextToInt(c.in), c.out);
  }
}

TEST(BuildServiceUrlTest, FillsHostDirectoryThenEncodedValues) {
  EXPECT_EQ(BuildServiceUrl(ServiceSettings{}, "http://%s/%s/p.aspx?a=%s&n=%d",
                            {"x&y=z", "-3"}),
            "http:////p.aspx?a=x%26y%3Dz&n=-3");
  // Missing values leave their placeholders empty; extra ones are ignored.
  EXPECT_EQ(BuildServiceUrl(ServiceSettings{}, "%s%s[%s][%s]", {"a"}), "[a][]");
  EXPECT_EQ(BuildServiceUrl(ServiceSettings{}, "%s%s[%s]", {"a", "b"}), "[a]");
  // A lone percent sign is copied.
  EXPECT_EQ(BuildServiceUrl(ServiceSettings{}, "%s%s%x%", {}), "%x%");
  EXPECT_EQ(BuildServiceUrl(ServiceSettings{}, "%s%s%%s|%", {"a b"}),
            "%a%20b|%");
  // Host and directory as given; an encoded value is not encoded again.
  EXPECT_EQ(BuildServiceUrl(ServiceSettings{"h:1", "v d"}, "%s/%s?f=%s&g=%s",
                            {UrlValue::Encoded("a%2Cb,c"), "a%2C"}),
            "h:1/v d?f=a%2Cb,c&g=a%252C");
}

}  // namespace
}  // namespace bek
