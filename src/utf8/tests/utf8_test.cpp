/*
 * Checks UTF-8 decoding, encoding, repair, white space trimming, error description and validation
 * against fixed byte sequences. Most tests run a table of inputs through several functions at
 * once, so that functions which must agree, such as decode, ill_formed_length and is_valid, are
 * judged on the same bytes. Expected values are written out as bytes rather than computed by the
 * code under test. In the tables SCOPED_TRACE names the input, as a failure would otherwise point
 * only at the shared loop.
 */
#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace rudivir::utf8 {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// One sequence and the verdict on it. Either length or ill_formed is zero: a sequence decodes or
// it has a bad prefix, never both.
struct DecodeCase {
  std::string input;
  std::size_t length;  // 0: ill-formed
  char32_t cp;
  std::size_t ill_formed;  // maximal subpart when length is 0
};

TEST(Utf8Decode, BoundariesAndIllFormedSubparts) {
  // The good rows sit on the limits of each encoded length and on both sides of the surrogate gap.
  // Literals such as "\xC2" "A" are split because "A" would otherwise be read as part of the hex
  // escape, and the s suffix keeps a NUL that a plain literal would end at.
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
    // A value no row expects, so a decode that reports success without writing cp is noticed.
    char32_t cp = 0xDEAD;
    EXPECT_EQ(decode(c.input, 0, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(ill_formed_length(c.input, 0), c.ill_formed);
    // Works because a good row holds exactly one sequence: its length is then the whole input,
    // while a bad row compares 0 with a non-empty size.
    EXPECT_EQ(is_valid(c.input), c.length == c.input.size());
  }
  // Decoding starts at the offset given and stops at the end of the view.
  char32_t cp = 0;
  EXPECT_EQ(decode("ab\xC3\xA9", 2, cp), 2u);
  EXPECT_EQ(cp, U'\u00E9');
  // The second byte exists in memory but lies outside the view, so the sequence must count as
  // truncated.
  EXPECT_EQ(decode(std::string_view("\xC3\xA9", 1), 0, cp), 0u);
}

TEST(Utf8Append, EncodesEveryLengthAndRoundTrips) {
  for (char32_t cp : {char32_t{0}, char32_t{0x41}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                      char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    // Starting from "x" shows that append keeps what is there; the sequence then begins at offset
    // 1 and must fill the rest exactly.
    std::string out = "x";
    append(out, cp);
    char32_t back = 0;
    ASSERT_EQ(decode(out, 1, back), out.size() - 1) << static_cast<unsigned>(cp);
    EXPECT_EQ(back, cp);
  }
  // Fixed bytes for the euro sign, since a round trip alone would not notice an error that append
  // and decode share.
  std::string out;
  append(out, U'\u20AC');
  EXPECT_EQ(out, "\xE2\x82\xAC");
}

// The two repairs differ only in how many U+FFFD an ill-formed run becomes.
TEST(Utf8Replace, MaximalSubpartsVersusRuns) {
  struct Case {
    std::string input, subparts, runs;
  };
  // The columns part where bad bytes cannot belong together: 0x80 may not follow 0xE0, so
  // "\xE0\x80\x80" is three subparts but one run. A cut but well-started sequence, such as
  // "\xE2\x82", is one in both.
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

TEST(Utf8WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  std::vector<char32_t> found;
  // Goes through the whole range, surrogate values included, so a wrongly accepted code point
  // fails the test as surely as a missing one. Results come in ascending order, and the expected
  // list must too.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_white_space(cp)) found.push_back(cp);
  }
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(found, expected);
}

TEST(Utf8WhiteSpace, TrimAndBlank) {
  struct Case {
    std::string input, start, end, both;
    bool blank;
  };
  const std::string ideographic = "\xE3\x80\x80", line_sep = "\xE2\x80\xA8", nbsp = "\xC2\xA0";
  const std::string zero_width = "\xE2\x80\x8B";  // not White_Space
  // Each side is trimmed alone and then both together. The input "\xE2\x80 " ends in the first two
  // bytes of the line separator before its space: trimming from the end must remove the space and
  // leave the cut sequence.
  const std::vector<Case> cases = {
      {"", "", "", "", true},
      {" \t\r\n", "", "", "", true},
      {ideographic + " a b" + line_sep, "a b" + line_sep, ideographic + " a b", "a b", false},
      {nbsp + "x" + nbsp, "x" + nbsp, nbsp + "x", "x", false},
      {zero_width + "a", zero_width + "a", zero_width + "a", zero_width + "a", false},
      {zero_width, zero_width, zero_width, zero_width, false},
      // An ill-formed byte is not white space, whichever side it stands on.
      {" \xFF ", "\xFF ", " \xFF", "\xFF", false},
      {"\xE2\x80 ", "\xE2\x80 ", "\xE2\x80", "\xE2\x80", false},
      {" \x80\x80", "\x80\x80", " \x80\x80", "\x80\x80", false},
      // A truncated lead before a complete space: the space still goes.
      {"a\xE2" + ideographic, "a\xE2" + ideographic, "a\xE2", "a\xE2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_white_space_start(c.input), c.start);
    EXPECT_EQ(trim_white_space_end(c.input), c.end);
    EXPECT_EQ(trim_white_space(c.input), c.both);
    EXPECT_EQ(is_blank(c.input), c.blank);
  }
  EXPECT_EQ(white_space_length(ideographic, 0), 3u);
  // The first two bytes of a three-byte space do not count as white space.
  EXPECT_EQ(white_space_length("\xE3\x80", 0), 0u);
}

TEST(Utf8Error, DescribesTheFirstIllFormedSequence) {
  // "Incomplete" is expected only where the input ends inside a sequence that more bytes could
  // finish. With "x" after the same two bytes it becomes invalid, with the length of the bad part.
  // Indexes count bytes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xF0\x90\x80", "incomplete utf-8 byte sequence from index 2"},
      {"\xC1", "invalid utf-8 sequence of 1 bytes from index 0"},  // never a lead
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(describe_error(input), expected);
  }
}

}  // namespace
}  // namespace rudivir::utf8

namespace rudivir::utf8 {
namespace {

// The ASCII fast path takes eight bytes at a time: a bad or multi-byte sequence
// must be seen at every offset, including across and after word boundaries.
TEST(Utf8Validity, EveryOffsetAroundTheWordSkip) {
  // Twenty bytes make two full words and a tail, so the insertions fall in each of them. At offset
  // 7 the three-byte sequence takes bytes 7 to 9 and crosses the first word boundary.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    std::string bad = text;
    bad.insert(at, "\xff");
    EXPECT_FALSE(is_valid(bad)) << at;
    std::string truncated = text;
    truncated.insert(at, "\xe2\x82");  // a cut three-byte sequence
    EXPECT_FALSE(is_valid(truncated)) << at;
    std::string good = text;
    good.insert(at, "\xe2\x82\xac");  // the euro sign
    EXPECT_TRUE(is_valid(good)) << at;
  }
  EXPECT_TRUE(is_valid(std::string(64, 'x')));
  // The bad byte is the last of the eighth word, where a check that stops early would miss it.
  EXPECT_FALSE(is_valid(std::string(63, 'x') + "\xc0"));
}

}  // namespace
}  // namespace rudivir::utf8
