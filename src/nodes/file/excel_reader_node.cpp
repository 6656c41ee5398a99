/*
 * Reads one worksheet of a workbook and reshapes its cells into row objects keyed by header text.
 * create() builds Settings from the config, and execute() lets inputs of the same name replace
 * them for a single run, while the three limits come from the settings alone. The run keeps a
 * fixed order: check the file size, open the workbook, choose a sheet, crop to the range, derive
 * headers, build rows. Because cropping comes before the headers, the first row inside the range
 * is the one taken as the header row.
 */
#include "nodes/file/excel_reader_node.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/template.h"
#include "nodes/file/cell_reference.h"
#include "nodes/file/file_io.h"
#include "nodes/file/file_reader_node.h"
#include "nodes/file/workbook.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using workbook::Cell;

namespace {

// Only file_path is required. The limits on file size, output bytes and cells are config keys read
// by create() and are not offered as inputs.
std::vector<core::ParamDef> excel_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("file_path", ParamType::Kind::String, "Path to the spreadsheet file", true));
  params.push_back(make_param("sheet_name", ParamType::Kind::String, "Sheet to read (defaults to first sheet)"));
  params.push_back(make_param("sheet_index", ParamType::Kind::Integer, "Zero-based sheet index"));
  params.push_back(make_param("has_header", ParamType::Kind::Boolean, "Treat first row as headers (default: true)"));
  params.push_back(make_param("range", ParamType::Kind::String, "Cell range to read (e.g. A1:D10)"));
  return params;
}

std::vector<core::ParamDef> excel_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::array_of(ParamType::Kind::Object), "Array of row objects"));
  params.push_back(make_param("headers", ParamType::array_of(ParamType::Kind::String), "Column header names"));
  params.push_back(make_param("row_count", ParamType::Kind::Integer, "Number of data rows"));
  params.push_back(make_param("sheet_names", ParamType::array_of(ParamType::Kind::String), "All sheet names in the workbook"));
  return params;
}

// A date cell keeps its serial number, written out as text; no calendar conversion takes place.
std::string serial_text(double serial) { return core::display_float(serial); }

// Empty cells become a default Value, so a blank stays distinct from an empty string. Error cells
// turn into ordinary text with a "#ERROR: " prefix, which means one bad cell does not fail the
// whole read.
Value cell_value(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Empty: return Value();
    case Cell::Kind::Int: return Value(cell.integer);
    case Cell::Kind::Float: return Value(cell.number);
    case Cell::Kind::Text:
    case Cell::Kind::IsoText: return Value(cell.text);
    case Cell::Kind::Bool: return Value(cell.flag);
    case Cell::Kind::DateSerial: return Value(serial_text(cell.number));
    case Cell::Kind::Error: return Value(fmt::format("#ERROR: {}", cell.text));
  }
  return Value();
}

// Unlike cell_value, this always yields non-empty text, because the result becomes an object key.
// An empty cell and a text cell holding "" both fall back to the zero-based position, so a blank
// third header is "col_2". Error cells give their bare text here, without the prefix used for
// data.
std::string header_text(const Cell& cell, std::size_t position) {
  std::string text;
  switch (cell.kind) {
    case Cell::Kind::Empty: break;
    case Cell::Kind::Int: text = std::to_string(cell.integer); break;
    case Cell::Kind::Float:
    case Cell::Kind::DateSerial: text = core::display_float(cell.number); break;
    case Cell::Kind::Text:
    case Cell::Kind::IsoText:
    case Cell::Kind::Error: text = cell.text; break;
    case Cell::Kind::Bool: text = cell.flag ? "true" : "false"; break;
  }
  if (text.empty()) text = fmt::format("col_{}", position);
  return text;
}

Value string_array(const std::vector<std::string>& items) {
  ValueArray out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// A value of the wrong kind is treated like an absent one: has_header given as the string "false"
// is ignored and the earlier setting stays. The pointer refers into the map, so it must not be
// used after the map changes or goes away.
const Value* input_of(const ValueMap& inputs, std::string_view name, core::ValueKind kind) {
  const Value* v = inputs.get(name);
  return v != nullptr && v->kind() == kind ? v : nullptr;
}

}  // namespace

core::NodeMetadata ExcelReaderNode::metadata() {
  return library_metadata(kTypeName, "Reads Excel spreadsheet files (.xlsx, .xls, .ods, .xlsb)", "file",
                          excel_inputs(), excel_outputs(), {"file", "excel", "spreadsheet", "io"});
}

// No config is rejected here. Entries of the wrong kind leave the defaults in place, and so do
// limits of zero or below, so a limit cannot be switched off by passing 0.
std::expected<std::unique_ptr<core::Node>, NodeError> ExcelReaderNode::create(ValueMap config) {
  // max_file_size_bytes has no default in Settings, so it has to be given a value here.
  Settings s{.max_file_size_bytes = kDefaultMaxFileSize};
  if (const Value* v = input_of(config, "has_header", core::ValueKind::Bool)) s.has_header = v->bool_unchecked();
  if (const Value* v = input_of(config, "sheet_name", core::ValueKind::String)) {
    s.sheet_name = std::string(v->string_unchecked().view());
  }
  if (const Value* v = input_of(config, "sheet_index", core::ValueKind::Integer)) s.sheet_index = v->integer_unchecked();
  if (const Value* v = input_of(config, "range", core::ValueKind::String)) s.range = std::string(v->string_unchecked().view());
  if (const Value* v = input_of(config, "max_file_size_bytes", core::ValueKind::Integer); v && v->integer_unchecked() > 0) {
    s.max_file_size_bytes = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  if (const Value* v = input_of(config, "max_output_bytes", core::ValueKind::Integer); v && v->integer_unchecked() > 0) {
    s.max_output_bytes = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  if (const Value* v = input_of(config, "max_cells", core::ValueKind::Integer); v && v->integer_unchecked() > 0) {
    s.max_cells = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  return std::make_unique<ExcelReaderNode>(std::move(s));
}

// The base class gets its parameters from the same two functions that metadata() uses, which keeps
// both descriptions in step.
ExcelReaderNode::ExcelReaderNode(Settings settings)
    : LibraryNode(excel_inputs(), excel_outputs()), settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> ExcelReaderNode::execute(const core::ExecutionContext& /*ctx*/,
                                                            ValueMap inputs) const {
  const Value* path_value = input_of(inputs, "file_path", core::ValueKind::String);
  // A file_path of another kind than String also ends here and is reported as missing.
  if (path_value == nullptr) return std::unexpected(NodeError::missing_input("file_path"));
  const std::string path(path_value->string_unchecked().view());
  bool has_header = settings_.has_header;
  if (const Value* v = input_of(inputs, "has_header", core::ValueKind::Bool)) has_header = v->bool_unchecked();
  std::optional<std::string> sheet_name = settings_.sheet_name;
  if (const Value* v = input_of(inputs, "sheet_name", core::ValueKind::String)) sheet_name = std::string(v->string_unchecked().view());
  std::optional<std::int64_t> sheet_index = settings_.sheet_index;
  if (const Value* v = input_of(inputs, "sheet_index", core::ValueKind::Integer)) sheet_index = v->integer_unchecked();
  std::optional<std::string> range = settings_.range;
  if (const Value* v = input_of(inputs, "range", core::ValueKind::String)) range = std::string(v->string_unchecked().view());

  auto size = file_io::regular_file_size(path);
  if (!size) {
    std::string cause = file_io::error_text(size.error());
    return std::unexpected(NodeError::execution_failed(fmt::format("cannot access file '{}': {}", path, cause), cause));
  }
  // The limit is tested before open_workbook is called, so an oversized file is turned down
  // without being parsed. A file of exactly the limit is accepted.
  if (*size > settings_.max_file_size_bytes) {
    return std::unexpected(NodeError::resource_limit("file_size", fmt::format("{} bytes", settings_.max_file_size_bytes)));
  }
  auto book = workbook::open_workbook(
      path, workbook::Limits{.max_output_bytes = settings_.max_output_bytes, .max_cells = settings_.max_cells});
  if (!book) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("failed to open workbook '{}': {}", path, book.error())));
  }
  const std::vector<std::string>& names = (*book)->sheet_names();
  if (names.empty()) {
    return std::unexpected(NodeError::execution_failed(fmt::format("workbook '{}' contains no sheets", path)));
  }
  // With neither name nor index the first sheet is read. A name outranks an index wherever each
  // came from, so an index input has no effect while a sheet name is set in the settings.
  std::size_t chosen = 0;
  if (sheet_name) {
    auto it = std::find(names.begin(), names.end(), *sheet_name);
    if (it == names.end()) {
      return std::unexpected(NodeError::invalid_input("sheet_name", fmt::format("one of: {}", fmt::join(names, ", ")),
                                                      *sheet_name));
    }
    chosen = static_cast<std::size_t>(it - names.begin());
  } else if (sheet_index) {
    // The unsigned cast lets one comparison reject both ends: -1 becomes 18446744073709551615,
    // which is not below any sheet count. The error then shows that large number, not -1.
    const auto index = static_cast<std::uint64_t>(*sheet_index);
    if (index >= names.size()) {
      return std::unexpected(
          NodeError::invalid_input("sheet_index", fmt::format("index < {}", names.size()), std::to_string(index)));
    }
    chosen = static_cast<std::size_t>(index);
  }
  auto rows = (*book)->read_sheet(chosen);
  if (!rows) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("failed to read sheet '{}': {}", names[chosen], rows.error())));
  }

  if (range) {
    auto bounds = parse_cell_range(*range);
    if (!bounds) return std::unexpected(std::move(bounds.error()));
    workbook::Rows kept;
    // Bounds are zero-based with an inclusive end. Rows past the end of the sheet are left out, so
    // a range lying wholly below the data yields no rows and takes the empty-result exit further
    // down.
    for (std::uint64_t r = bounds->start_row; r <= bounds->end_row && r < rows->size(); ++r) {
      std::vector<Cell>& row = (*rows)[r];
      const std::uint64_t first = std::min<std::uint64_t>(bounds->start_col, row.size());
      // UINT64_MAX as the end column means up to the row's end and is handled apart because adding
      // 1 would wrap to 0. Otherwise the inclusive end becomes exclusive and is clamped: columns 1
      // to 3 of a three-cell row give first = 1 and last = 3, so cells 1 and 2 are kept. A row too
      // short to reach the range stays as an empty row and still counts.
      const std::uint64_t last = std::min<std::uint64_t>(bounds->end_col == UINT64_MAX ? row.size() : bounds->end_col + 1, row.size());
      std::vector<Cell> cells;
      // Moving the cells out is fine since the old rows are replaced by the kept ones right after
      // the loop.
      for (std::uint64_t c = first; c < last; ++c) cells.push_back(std::move(row[c]));
      kept.push_back(std::move(cells));
      if (r == UINT64_MAX) break;
    }
    *rows = std::move(kept);
  }

  ValueMap outputs;
  outputs.insert("sheet_names", string_array(names));
  // An empty sheet or range is a success with empty results, and the sheet names are still
  // reported. The code below relies on this exit when it calls rows->front() and subtracts
  // first_data from the row count.
  if (rows->empty()) {
    outputs.insert("data", Value::empty_array());
    outputs.insert("headers", Value::empty_array());
    outputs.insert("row_count", Value(0));
    return outputs;
  }
  std::vector<std::string> headers;
  std::size_t first_data = 0;
  if (has_header) {
    const std::vector<Cell>& header_row = rows->front();
    // Positions count from the left edge of the cropped row, so a blank header in the first column
    // of range C1:D10 is "col_0".
    for (std::size_t i = 0; i < header_row.size(); ++i) headers.push_back(header_text(header_row[i], i));
    first_data = 1;
  } else {
    // Without a header row the widest row sets the number of columns, so no cell is dropped. With
    // one, the header row's length decides and cells beyond it do not reach the output.
    std::size_t width = 0;
    for (const auto& row : *rows) width = std::max(width, row.size());
    for (std::size_t i = 0; i < width; ++i) headers.push_back(fmt::format("col_{}", i));
  }
  ValueArray data;
  data.reserve(rows->size() - first_data);
  for (std::size_t r = first_data; r < rows->size(); ++r) {
    const std::vector<Cell>& row = (*rows)[r];
    ValueMap object;
    // The loop runs over headers, not cells, so short rows are filled up with empty values and
    // each object gets the same keys.
    for (std::size_t i = 0; i < headers.size(); ++i) {
      object.insert(headers[i], i < row.size() ? cell_value(row[i]) : Value());  // a later equal header wins
    }
    data.emplace_back(std::move(object));
  }
  // The count has to be read before the next line moves data away.
  outputs.insert("row_count", Value(static_cast<std::int64_t>(data.size())));
  outputs.insert("data", Value(std::move(data)));
  outputs.insert("headers", string_array(headers));
  return outputs;
}

}  // namespace rudivir::nodes
