// Spreadsheet cell addresses of the A1 form: "B3" is row index 2, column index 1 (both
// zero-based). Letters are gathered as the column and digits as the row in text order, so
// "1A" names A1; "$A$1" and "Sheet1!A1" are refused. A range is two references joined by
// one colon, kept in the order written. Errors are InvalidInput named "range".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/node.h"

namespace rudivir::nodes {

struct CellPosition {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  friend bool operator==(const CellPosition&, const CellPosition&) = default;
};

struct CellRange {
  std::uint64_t start_row, start_col, end_row, end_col;  // 0-based, inclusive, as written
};

// Blanks around the reference are ignored. Row 0 ("A0") and a column past the 64-bit range
// have no position and are refused.
std::expected<CellPosition, core::NodeError> parse_cell_reference(std::string_view text);

// "A1:D10" (blanks around either reference allowed).
std::expected<CellRange, core::NodeError> parse_cell_range(std::string_view text);

}  // namespace rudivir::nodes
