/*
 * Checks splitting a text at a one-character separator through three routes that must agree:
 * SplitText into strings, SplitText into views, and PieceReader one piece at a time. One table
 * drives all three, and empty pieces are dropped by each. A second test splits a long text and
 * checks that the source stays unchanged.
 */
#include "base/split_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bek {
namespace {

TEST(SplitTextTest, Pieces) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    char separator;
    Pieces pieces;
  } cases[] = {
      {"a,b,c", ',', {"a", "b", "c"}},
      {",a,,b,", ',', {"a", "b"}},
      {"", ',', {}},
      {",,,", ',', {}},
      {"single", ',', {"single"}},
      {"F1;F2", ';', {"F1", "F2"}},
      {"a,b", ';', {"a,b"}},
      {" a , b ", ',', {" a ", " b "}},  // blanks are kept
      {std::string("x\0y,z", 5), ',', {std::string("x\0y", 3), "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts filled, so the comparison also shows that SplitText replaces old contents instead of
    // adding to them.
    Pieces out = {"left over"};
    SplitText(c.text, c.separator, out);
    EXPECT_EQ(out, c.pieces);
    // The views give the same pieces, each inside the text itself.
    std::vector<std::string_view> views = {"left over"};
    SplitText(c.text, c.separator, views);
    EXPECT_EQ(Pieces(views.begin(), views.end()), c.pieces);
    for (std::string_view view : views) {
      EXPECT_GE(view.data(), c.text.data());
      EXPECT_LE(view.data() + view.size(), c.text.data() + c.text.size());
    }
    // One at a time: the same pieces, and nothing after the last.
    PieceReader reader(c.text, c.separator);
    Pieces read;
    std::string_view piece;
    while (reader.Next(piece)) read.emplace_back(piece);
    EXPECT_EQ(read, c.pieces);
    // The loop has already met the end once; a further Next must fail again and leave the caller's
    // piece alone.
    piece = "untouched";
    EXPECT_FALSE(reader.Next(piece));
    EXPECT_EQ(piece, "untouched");
  }
}

TEST(SplitTextTest, LongTextAndTheOriginalStaysIntact) {
  std::string text;
  // The text ends with a separator, so 5000 pieces come out only if the empty tail is dropped.
  for (int i = 0; i < 5000; ++i) text += "field" + std::to_string(i) + ",";
  const std::string copy = text;
  std::vector<std::string> out;
  SplitText(text, ',', out);
  ASSERT_EQ(out.size(), 5000u);
  EXPECT_EQ(out.front(), "field0");
  EXPECT_EQ(out.back(), "field4999");
  EXPECT_EQ(text, copy);
}

}  // namespace
}  // namespace bek
