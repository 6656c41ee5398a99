/*
 * Checks the parsing of spreadsheet references such as A1 and ranges such as A1:D10 into
 * zero-based positions, and the escaping of text for XML. Accepted and refused inputs have
 * separate tables, and refusals are compared by their full message, so a change of wording fails
 * here too. The range tests build on the reference tests, because a bad corner of a range yields
 * the same message as a bad single reference.
 */
#include "nodes/file/cell_reference.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/xml_text.h"

namespace rudivir::nodes {
namespace {

TEST(CellReference, ReadsColumnsAndRows) {
  struct Case {
    std::string_view text;
    CellPosition want;
  };
  // Letters and digits are gathered separately, whatever their order: A1B2 reads as column AB and
  // row 12, giving {11, 27}. Letters count in base 26 without a zero, so AA is 26 + 1 = 27, stored
  // as 26. The last row number is the largest 64-bit value, stored less one.
  const Case cases[] = {
      {"A1", {0, 0}},           {"a1", {0, 0}},
      {"Z9", {8, 25}},          {"AA10", {9, 26}},
      {"AZ1", {0, 51}},         {"BA1", {0, 52}},
      {"ZZ1", {0, 701}},        {"AAA1", {0, 702}},
      {"XFD1048576", {1048575, 16383}},
      {" B2 ", {1, 1}},         {"\tB2\n", {1, 1}},
      {"1A", {0, 0}},           {"A1B2", {11, 27}},
      {"A01", {0, 0}},          {"A18446744073709551615", {18446744073709551614ull, 0}},
  };
  for (const Case& c : cases) {
    auto got = parse_cell_reference(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CellReference, RefusesWithTheTrimmedTextOrTheRowDigits) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Blanks are dropped at the ends only, so the one inside B 2 is refused. Once the shape is
  // right, a bad row number is quoted alone: A0 reports 0. Rows start at 1, and
  // 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {"$A$1", "invalid input 'range': expected valid cell reference (e.g. A1), got $A$1"},
      {"Sheet1!A1", "invalid input 'range': expected valid cell reference (e.g. A1), got Sheet1!A1"},
      {" B 2 ", "invalid input 'range': expected valid cell reference (e.g. A1), got B 2"},
      {"A", "invalid input 'range': expected valid cell reference (e.g. A1), got A"},
      {"12", "invalid input 'range': expected valid cell reference (e.g. A1), got 12"},
      {"", "invalid input 'range': expected valid cell reference (e.g. A1), got "},
      {"   ", "invalid input 'range': expected valid cell reference (e.g. A1), got "},
      {"\xC3\x84" "1", "invalid input 'range': expected valid cell reference (e.g. A1), got \xC3\x84" "1"},
      {"A18446744073709551616", "invalid input 'range': expected valid row number, got 18446744073709551616"},
      {"A0", "invalid input 'range': expected valid row number, got 0"},
      {"B00", "invalid input 'range': expected valid row number, got 00"},
      // Fifteen letters pass the 64-bit column range.
      {"AAAAAAAAAAAAAAA1", "invalid input 'range': expected valid cell reference (e.g. A1), got AAAAAAAAAAAAAAA1"},
  };
  for (const Case& c : cases) {
    auto got = parse_cell_reference(c.text);
    // Must stop the test on a parsed value, since error() may be read only when there is no value.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

// Corners are not sorted: D10:A1 starts at row 9, column 3 and ends at 0, 0. Code that walks a
// range cannot assume that start is at most end.
TEST(CellRange, KeepsBothCornersAsWritten) {
  struct Case {
    std::string_view text;
    CellRange want;
  };
  const Case cases[] = {
      {"A1:D10", {0, 0, 9, 3}}, {"a1:d10", {0, 0, 9, 3}}, {" A1 : D10 ", {0, 0, 9, 3}},
      {"D10:A1", {9, 3, 0, 0}}, {"A1:1D", {0, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    auto range = parse_cell_range(c.text);
    ASSERT_TRUE(range) << c.text << ": " << range.error().message();
    EXPECT_EQ(range->start_row, c.want.start_row) << c.text;
    EXPECT_EQ(range->start_col, c.want.start_col) << c.text;
    EXPECT_EQ(range->end_row, c.want.end_row) << c.text;
    EXPECT_EQ(range->end_col, c.want.end_col) << c.text;
  }
}

TEST(CellRange, RefusesOtherShapesAndReportsTheFirstBadCorner) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The text must split at colons into exactly two parts. A1::B2 has three and fails on the
  // format, while A1: has two, the second empty, and fails as a reference. In x:y both corners are
  // bad and x is named.
  const Case cases[] = {
      {"A1", "invalid input 'range': expected format like A1:D10, got A1"},
      {"A1:B2:C3", "invalid input 'range': expected format like A1:D10, got A1:B2:C3"},
      {"A1::B2", "invalid input 'range': expected format like A1:D10, got A1::B2"},
      {"", "invalid input 'range': expected format like A1:D10, got "},
      {"A1:", "invalid input 'range': expected valid cell reference (e.g. A1), got "},
      {":", "invalid input 'range': expected valid cell reference (e.g. A1), got "},
      {"x:y", "invalid input 'range': expected valid cell reference (e.g. A1), got x"},
  };
  for (const Case& c : cases) {
    auto range = parse_cell_range(c.text);
    ASSERT_FALSE(range) << c.text;
    EXPECT_EQ(range.error().message(), c.message) << c.text;
  }
}

TEST(XmlText, EscapesTheFiveCharactersOnly) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Input counts as raw text, so an existing &amp; is escaped again; escaping the same text twice
  // therefore changes it. Tabs, line feeds and UTF-8 bytes pass unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"Tom & Jerry's", "Tom &amp; Jerry&apos;s"},
      {"&amp;", "&amp;amp;"},
      {"\"word\"", "&quot;word&quot;"},
      {"tab\tline\n\xC3\xA9", "tab\tline\n\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::escape_xml_text(c.text), c.want) << c.text;
  std::string kept;
  // Keep exempts the apostrophe alone, which XML permits in element text; the angle brackets are
  // still replaced.
  core::append_xml_escaped(kept, "it's <b>", core::XmlApostrophe::Keep);
  EXPECT_EQ(kept, "it's &lt;b&gt;");
}

}  // namespace
}  // namespace rudivir::nodes
