#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace rudivir::utf8 {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
  std::string input;
  std::size_t length;  // 0: ill-formed
  char32_t cp;
  std::size_t ill_formed;  // maximal subpart when length is 0
};

TEST(Utf8Decode, BoundariesAndIllFormedSubparts) {
  const std::vector<DecodeCase> cases = {
      {"A", 1, U'A', 0},
      {"\x7F", 1, 0x7F, 0},
      {"\0"s, 1, 0, 0},
      {"\xC2\x80", 2, 0x80, 0},
      {"\xDF\xBF", 2, 0x7FF, 0},
      {"\xE0\xA0\x80", 3, 0x800, 0},
      {"\xED\x9F\xBF", 3, 0xD7FF, 0},
      {"\xEE\x80\x80", 3, 0xE000, 0},
      {"\xEF\xBF\xBF", 3, 0xFFFF, 0},
      {"\xF0\x90\x80\x80", 4, 0x10000, 0},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 0},
      {"\x80", 0, 0, 1},                  // stray continuation
      {"\xC0\xAF", 0, 0, 1},              // overlong lead
      {"\xC1\xBF", 0, 0, 1},
      {"\xF5\x80\x80\x80", 0, 0, 1},      // lead beyond U+10FFFF
      {"\xFF", 0, 0, 1},
      {"\xC2", 0, 0, 1},                  // truncated
      {"\xC2" "A", 0, 0, 1},
      {"\xE0\x80\x80", 0, 0, 1},          // overlong 3-byte
      {"\xE0\xA0", 0, 0, 2},              // truncated after a good byte
      {"\xE0\xA0" "A", 0, 0, 2},
      {"\xED\xA0\x80", 0, 0, 1},          // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0, 1},      // overlong 4-byte
      {"\xF0\x90\x80", 0, 0, 3},
      {"\xF4\x90\x80\x80", 0, 0, 1},      // above U+10FFFF
      {"\xF1\x80\x80" "A", 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    char32_t cp = 0xDEAD;
    EXPECT_EQ(decode(c.input, 0, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(ill_formed_length(c.input, 0), c.ill_formed);
    EXPECT_EQ(is_valid(c.input), c.length == c.input.size());
  }
  // Decoding starts at the offset given and stops at the end of the view.
  char32_t cp = 0;
  EXPECT_EQ(decode("ab\xC3\xA9", 2, cp), 2u);
  EXPECT_EQ(cp, U'\u00E9');
  EXPECT_EQ(decode(std::string_view("\xC3\xA9", 1), 0, cp), 0u);
}

TEST(Utf8Append, EncodesEveryLengthAndRoundTrips) {
  for (char32_t cp : {char32_t{0}, char32_t{0x41}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                      char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out = "x";
    append(out, cp);
    char32_t back = 0;
    ASSERT_EQ(decode(out, 1, back), out.size() - 1) << static_cast<unsigned>(cp);
    EXPECT_EQ(back, cp);
  }
  std::string out;
  append(out, U'\u20AC');
  EXPECT_EQ(out, "\xE2\x82\xAC");
}

// The two repairs differ only in how many U+FFFD an ill-formed run becomes.
TEST(Utf8Replace, MaximalSubpartsVersusRuns) {
  struct Case {
    std::string input, subparts, runs;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b", "a" + R + "b"},
      {"a\xE2\x82" "b", "a" + R + "b", "a" + R + "b"},  // truncated: one either way
      {"\xF0\x90\x80", R, R},
      {"\x80\x80", R + R, R},
      {"\xC0\xAF", R + R, R},
      {"\xE0\x80\x80", R + R + R, R},
      {"\xED\xA0\x80" "x", R + R + R + "x", R + "x"},
      {"\xF4\x90\x80\x80", R + R + R + R, R},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // good lead after a cut one
      {"\xC3\xA9\x80\xC3\xA9", "\xC3\xA9" + R + "\xC3\xA9", "\xC3\xA9" + R + "\xC3\xA9"},
      {"\xC3" "\0"s, R + "\0"s, R + "\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(replace_ill_formed(c.input), c.subparts);
    EXPECT_EQ(replace_ill_formed_runs(c.input), c.runs);
    EXPECT_TRUE(is_valid(replace_ill_formed(c.input)));
  }
}

}  // namespace
}  // namespace rudivir::utf8
