/*
 * Parses A1-style text into zero-based positions using 64-bit arithmetic. The range parser splits
 * at its single colon, hands each half to the reference parser and returns the first error it
 * meets, so both report problems in the same form. Corners are not reordered: D10:A1 keeps D10 as
 * its start.
 */
#include "nodes/file/cell_reference.h"

#include <charconv>
#include <string>

#include "utf8/utf8.h"

namespace rudivir::nodes {

namespace {

constexpr std::string_view kValidReference = "valid cell reference (e.g. A1)";
constexpr std::string_view kValidRow = "valid row number";

std::unexpected<core::NodeError> invalid_range(std::string_view expected, std::string_view got) {
  return std::unexpected(core::NodeError::invalid_input("range", std::string(expected), std::string(got)));
}

}  // namespace

std::expected<CellPosition, core::NodeError> parse_cell_reference(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  std::uint64_t column = 0;
  bool has_letter = false;
  bool column_overflow = false;
  std::string digits;
  for (const char c : trimmed) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      // Setting bit 0x20 folds upper case to lower. Letters count from 1 to 26 with no zero digit,
      // so AA is 1 * 26 + 1 = 27, which ends as index 26.
      const auto place = static_cast<std::uint64_t>((c | 0x20) - 'a' + 1);
      // Tested before multiplying, since unsigned arithmetic would wrap silently to a wrong
      // column.
      if (column > (UINT64_MAX - place) / 26) column_overflow = true;
      column = column * 26 + place;
      has_letter = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else {
      return invalid_range(kValidReference, trimmed);
    }
  }
  if (!has_letter || digits.empty() || column_overflow) return invalid_range(kValidReference, trimmed);
  std::uint64_t row = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  // The text holds digits alone, so this fails when the row does not fit in 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid_range(kValidRow, digits);
  // Row 0 has no zero-based index; wrapping it to the last row would read the wrong cells.
  if (row == 0) return invalid_range(kValidRow, digits);
  // Both values are at least 1 here, so neither subtraction can wrap.
  return CellPosition{row - 1, column - 1};
}

std::expected<CellRange, core::NodeError> parse_cell_range(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return invalid_range("format like A1:D10", text);
  }
  auto start = parse_cell_reference(text.substr(0, colon));
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = parse_cell_reference(text.substr(colon + 1));
  if (!end) return std::unexpected(std::move(end.error()));
  return CellRange{start->row, start->column, end->row, end->column};
}

}  // namespace rudivir::nodes
