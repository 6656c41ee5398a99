// Page selections of the PDF reader and cell ranges of the spreadsheet reader.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/file/excel_reader_node.h"
#include "nodes/file/pdf_reader_node.h"

namespace rudivir::nodes {
namespace {

// The second argument is the page count, 5 here. Ranges and single pages may overlap: "3,1,1-2"
// gives 1, 2, 3.
TEST(PageSelection, SelectsSortedUniquePages) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> want;
  };
  // Empty items between commas are skipped, so ",," selects nothing. Trimming also covers the wide
  // space U+3000, and a leading plus sign is accepted.
  const Case cases[] = {
      {"", {}},           {",,", {}},          {"2", {2}},          {"+2", {2}},
      {"3,1,1-2", {1, 2, 3}}, {" 1 , ,3\u3000", {1, 3}}, {"4 - 5", {4, 5}}, {"5-5", {5}},
  };
  for (const Case& c : cases) {
    auto pages = parse_page_selection(c.text, 5);
    ASSERT_TRUE(pages) << c.text << ": " << pages.error().message();
    EXPECT_EQ(*pages, c.want) << c.text;
  }
}

TEST(PageSelection, RefusesWithTheOffendingText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The quoted text depends on the check that failed: the whole range for a bad order or a zero,
  // only the end for "2-9". "-3" is split at the dash, so its start is empty and nothing follows
  // "got". The twenty nines do not fit in 64 bits.
  const Case cases[] = {
      {"5-2", "invalid input 'pages': expected start <= end in range, got 5-2"},
      {"0-2", "invalid input 'pages': expected 1-based page numbers, got 0-2"},
      {"6", "invalid input 'pages': expected page number between 1 and 5, got 6"},
      {"2-9", "invalid input 'pages': expected page number <= 5, got 9"},
      {"-3", "invalid input 'pages': expected valid page number, got "},
      {"1,x", "invalid input 'pages': expected valid page number, got x"},
      {"99999999999999999999", "invalid input 'pages': expected valid page number, got 99999999999999999999"},
  };
  for (const Case& c : cases) {
    auto pages = parse_page_selection(c.text, 5);
    ASSERT_FALSE(pages) << c.text;
    EXPECT_EQ(pages.error().message(), c.message);
  }
}

}  // namespace
}  // namespace rudivir::nodes
