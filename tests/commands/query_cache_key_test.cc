#include "commands/query_cache_key.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "support/short_strings.h"

namespace bek {
namespace {

using Triple = std::array<std::string, 3>;

// Both forms of the key; they must agree byte for byte.
std::string KeyOf(const Triple& t) {
  std::string key = QueryCacheKey(t[0], t[1], t[2]);
  const QueryCacheKeyText text(t[0], t[1], t[2]);
  EXPECT_EQ(text.view(), key);
  return key;
}

std::string Show(const Triple& t) {
  return "(" + t[0] + " | " + t[1] + " | " + t[2] + ")";
}

// Every triple of short values over the characters that a separator, an
// escape or a length could be made of: no two share a key. (The fuzz target
// also reads each key back to its triple.)
TEST(QueryCacheKeyTest, EveryShortTripleHasAKeyOfItsOwn) {
  const std::vector<std::string> values =
      testing::StringsUpTo(std::string("a-:1\\\0", 6), 2);
  std::set<std::string> keys;
  for (const std::string& sid : values) {
    for (const std::string& bid : values) {
      for (const std::string& aid : values) {
        const Triple t = {sid, bid, aid};
        const std::string key = KeyOf(t);
        ASSERT_FALSE(key.empty());
        ASSERT_TRUE(keys.insert(key).second) << "shared by " << Show(t);
      }
    }
  }
}

// All ways to cut one text into three values, for texts whose lengths cross
// the points where a decimal length gains a digit: each cut a key of its own.
TEST(QueryCacheKeyTest, EveryCutOfOneTextHasAKeyOfItsOwn) {
  for (const std::string& text :
       {std::string("a-b-c-d"), std::string("1:a1:b1:c"),
        std::string("10:0123456789"), std::string(23, '9'),
        std::string(101, '-')}) {
    SCOPED_TRACE(text.size());
    std::set<std::string> keys;
    for (size_t i = 0; i <= text.size(); ++i) {
      for (size_t j = i; j <= text.size(); ++j) {
        const Triple t = {text.substr(0, i), text.substr(i, j - i),
                          text.substr(j)};
        const std::string key = KeyOf(t);
        ASSERT_TRUE(keys.insert(key).second) << "shared by " << Show(t);
      }
    }
  }
}

// Around the size where the key no longer fits the inline room and goes to
// the heap: the same key on either side.
TEST(QueryCacheKeyTest, InlineAndHeapKeysAreTheSameKey) {
  for (size_t size = 0; size <= 400; ++size) {
    SCOPED_TRACE(size);
    const std::string value(size, 'v');
    for (const Triple& t :
         {Triple{value, "b", "a"}, Triple{"s", value, "a"},
          Triple{"s", "b", value}, Triple{value, value, value}}) {
      EXPECT_EQ(QueryCacheKeyText(t[0], t[1], t[2]).view(),
                std::to_string(t[0].size()) + ":" + t[0] +
                    std::to_string(t[1].size()) + ":" + t[1] +
                    std::to_string(t[2].size()) + ":" + t[2]);
    }
  }
}

TEST(QueryCacheKeyTest, SameTripleSameKey) {
  EXPECT_EQ(QueryCacheKey("S", "B", "A1"), QueryCacheKey("S", "B", "A1"));
  // Never empty, which the cache manager would refuse.
  EXPECT_FALSE(QueryCacheKey("", "", "").empty());
  // Case is part of the identity.
  EXPECT_NE(QueryCacheKey("s", "b", "a"), QueryCacheKey("S", "B", "A"));
}

}  // namespace
}  // namespace bek
