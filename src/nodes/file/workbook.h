// The spreadsheet facility: opens xlsx/xlsm/xlam and ods workbooks (libzip + pugixml),
// binary xlsb workbooks (libzip and a reader of their record streams) and xls/xla
// workbooks (FreeXL), lists sheet names, and reads one sheet as a rectangular block of
// cells starting at its first used row and column.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::nodes::workbook {

struct Cell {
  enum class Kind : std::uint8_t { Empty, Int, Float, Text, Bool, DateSerial, IsoText, Error };
  Kind kind = Kind::Empty;
  std::int64_t integer = 0;
  double number = 0;  // Float and DateSerial
  bool flag = false;
  std::string text;   // Text, IsoText, Error (its name)
};

using Rows = std::vector<std::vector<Cell>>;

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  virtual std::expected<Rows, std::string> read_sheet(std::size_t index) const = 0;
};

// Inflated workbook parts are bounded by this many bytes in all, and one sheet's XML
// (whose parse tree costs many times its size) by the smaller figure.
inline constexpr std::uint64_t kMaxInflatedBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxSheetXmlBytes = 64ull << 20;

// The grid of the formats read here; an index at or past it is refused where it is read.
inline constexpr std::uint64_t kMaxRows = 1'048'576;
inline constexpr std::uint64_t kMaxColumns = 16'384;

// What reading one sheet may cost: the bytes of text placed into its cells (a shared
// string counts once per cell that shows it) and the cells of its block, empty ones
// included, both checked before the memory is taken.
struct Limits {
  std::uint64_t max_output_bytes = 256ull << 20;
  std::uint64_t max_cells = 4'000'000;
};

// The reader is chosen by the extension as written (xls/xla, xlsx/xlsm/xlam, xlsb,
// ods); any other extension tries each reader in turn.
std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(const std::string& path, Limits limits = {});

}  // namespace rudivir::nodes::workbook
