/*
 * Converts between CSV text and arrays of row objects, with optional renaming of keys. The action
 * input picks one of three paths: reading loads bytes, parses them and renames keys; writing
 * gathers the columns, builds the text and stores or returns it; transforming only renames.
 * Reading and transforming share one output builder, which takes its column names from the first
 * row, while writing looks through all rows. Settings are fixed at construction and the methods
 * are const, so runs share no changing state.
 */
#include "nodes/file/csv_processor_node.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/nodes/internal/value_text.h"
#include "core/unicode_case.h"
#include "nodes/file/file_format.h"
#include "nodes/file/file_io.h"
#include "nodes/file/file_reader_node.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

// Only the action is marked required, because the other inputs depend on it; each action checks
// for its own and reports what is missing.
std::vector<core::ParamDef> csv_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("action", ParamType::Kind::String, "Action: read, write, or transform", true));
  params.push_back(make_param("source_path", ParamType::Kind::String, "Path to CSV file (for read)"));
  params.push_back(make_param("content", ParamType::Kind::String, "Raw CSV string (for read)"));
  params.push_back(make_param("data", ParamType::array_of(ParamType::Kind::Object),
                              "Array of objects (for write/transform)"));
  params.push_back(make_param("dest_path", ParamType::Kind::String, "Destination path (for write)"));
  return params;
}

// No single action fills all of these. Read and transform give rows, row_count and columns; write
// gives row_count and columns plus either written_path or content.
std::vector<core::ParamDef> csv_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("rows", ParamType::array_of(ParamType::Kind::Object), "Parsed rows as array of objects"));
  params.push_back(make_param("row_count", ParamType::Kind::Integer, "Number of rows"));
  params.push_back(make_param("columns", ParamType::array_of(ParamType::Kind::String), "Column names"));
  params.push_back(make_param("written_path", ParamType::Kind::String, "Written file path (for write action)"));
  params.push_back(make_param("content", ParamType::Kind::String, "CSV string output"));
  return params;
}

// A value of another type counts as absent, so callers need one null check. The result is the
// pointer the map handed out, not a copy, so the inputs have to outlive its use.
const Value* string_input(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// Looks at the first row alone: a key that appears only in later rows is not listed. An empty
// array, or a first element that is not an object, gives no columns.
std::vector<std::string> first_row_columns(const ValueArray& rows) {
  std::vector<std::string> columns;
  if (!rows.empty() && rows.front().is_object()) {
    for (const auto& [key, value] : rows.front().object_unchecked()) columns.emplace_back(key.view());
  }
  return columns;
}

// Every key any row has, in key order (the order of a row's own keys): a field the first
// row lacks is still written. Rows of one shape give the first row's keys.
std::vector<std::string> all_row_columns(const ValueArray& rows) {
  std::vector<std::string> columns = first_row_columns(rows);
  // The binary search relies on the first row's keys already being in ascending order, as the map
  // iterates them.
  const auto known = [&](std::string_view key) {
    return std::binary_search(columns.begin(), columns.end(), key,
                              [](std::string_view a, std::string_view b) { return a < b; });
  };
  // Holds a key once for each row that has it, so it needs sorting and deduplication before the
  // merge.
  std::vector<std::string> extra;
  for (const Value& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, value] : row.object_unchecked()) {
      if (!known(key.view())) extra.emplace_back(key.view());
    }
  }
  // Rows of one shape stop here and avoid the sort and merge.
  if (extra.empty()) return columns;
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  std::vector<std::string> merged;
  merged.reserve(columns.size() + extra.size());
  // Both lists are sorted and share no key, so the result is sorted and free of duplicates:
  // columns a, c and extra b give a, b, c. The strings are moved, which leaves both source lists
  // unusable.
  std::merge(std::make_move_iterator(columns.begin()), std::make_move_iterator(columns.end()),
             std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()), std::back_inserter(merged));
  return merged;
}

Value column_values(const std::vector<std::string>& columns) {
  ValueArray out;
  out.reserve(columns.size());
  for (const std::string& c : columns) out.emplace_back(c);
  return Value(std::move(out));
}

std::expected<ValueMap, NodeError> table_outputs(Value rows) {
  if (!rows.is_array()) return std::unexpected(NodeError::internal("expected array after processing"));
  // Columns and count have to be taken before the rows are moved into the output below.
  const std::vector<std::string> columns = first_row_columns(rows.array_unchecked());
  const auto count = static_cast<std::int64_t>(rows.array_unchecked().size());
  ValueMap out;
  out.insert("rows", std::move(rows));
  out.insert("row_count", Value(count));
  out.insert("columns", column_values(columns));
  return out;
}

void append_field(std::string& out, std::string_view field, char delimiter) {
  // The delimiter is searched for separately because it is configurable: with a semicolon as
  // delimiter, a field holding a comma stays unquoted.
  const bool quote = field.find_first_of(std::string_view("\"\r\n", 3)) != std::string_view::npos ||
                     field.find(delimiter) != std::string_view::npos;
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    // A quote inside a quoted field is doubled, so say "hi" becomes "say ""hi""".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_record(std::string& out, const std::vector<std::string_view>& fields, char delimiter) {
  // Remembers where this record begins, since the buffer already holds the earlier ones. Comparing
  // sizes afterwards tells whether the record added any bytes: one empty field adds none, whereas
  // two empty fields add a delimiter.
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.push_back(delimiter);
    append_field(out, fields[i], delimiter);
  }
  if (out.size() == start) out.append("\"\"");  // a record of no bytes must still be a record
  out.push_back('\n');
}

}  // namespace

// Builds a new array and leaves the given rows untouched. Elements keep their order and number, so
// a row count taken afterwards equals the one before.
std::expected<Value, NodeError> apply_field_mapping(const Value& rows,
                                                    const std::vector<std::pair<std::string, std::string>>& mapping) {
  if (!rows.is_array()) {
    return std::unexpected(NodeError::invalid_input("data", "array of objects", std::string(rows.kind_name())));
  }
  ValueArray out;
  out.reserve(rows.array_unchecked().size());
  for (const Value& row : rows.array_unchecked()) {
    if (!row.is_object()) {
      out.push_back(row);
      continue;
    }
    ValueMap renamed;
    for (const auto& [key, value] : row.object_unchecked()) {
      std::string_view name = key.view();
      // Compares against the original key and stops at the first match, so renames do not chain:
      // with a to b and b to c, key a ends as b. It also lets two keys swap names.
      for (const auto& [from, to] : mapping) {
        if (from == name) {
          name = to;
          break;
        }
      }
      // Keys arrive in the row's order, and that decides collisions: renaming a to b in {a: 1, b:
      // 2} stores b as 1, then the row's own b replaces it with 2.
      renamed.insert(name, value);
    }
    out.emplace_back(std::move(renamed));
  }
  return Value(std::move(out));
}

// Each object row yields one record with its fields in the order of the columns, whatever order or
// extra keys the row has. Elements that are not objects yield no record.
std::string write_csv_text(const ValueArray& rows, const std::vector<std::string>& columns, char delimiter,
                           bool has_headers) {
  std::string out;
  std::vector<std::string_view> fields;
  if (has_headers && !columns.empty()) {
    fields.assign(columns.begin(), columns.end());
    append_record(out, fields, delimiter);
  }
  // Owns the text of values that are not strings, one slot per column. It is sized once and never
  // grows, so the views placed in fields stay valid until the record is appended; the next row
  // then reuses the slots.
  std::vector<std::string> texts(columns.size());
  for (const Value& row : rows) {
    if (!row.is_object()) continue;
    const ValueMap& map = row.object_unchecked();
    fields.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Value* v = map.get(columns[i]);
      // A missing key and a null both become an empty field, which keeps later fields under their
      // own headers. In the text they look the same as an empty string.
      if (v == nullptr || v->is_null()) {
        fields.emplace_back();
      } else if (v->is_string()) {
        // Strings are viewed in place in the row, without a copy.
        fields.push_back(v->string_unchecked().view());
      } else {
        texts[i] = core::nodes::internal::value_display(*v);
        fields.push_back(texts[i]);
      }
    }
    append_record(out, fields, delimiter);
  }
  return out;
}

core::NodeMetadata CSVProcessorNode::metadata() {
  return library_metadata(kTypeName, "CSV processing: read, write, and transform with field mapping", "file",
                          csv_inputs(), csv_outputs(), {"file", "csv", "io"});
}

// Settings that are absent or of the wrong type keep their defaults, a comma and a header record,
// instead of failing the creation.
std::expected<std::unique_ptr<core::Node>, NodeError> CSVProcessorNode::create(ValueMap config) {
  char delimiter = ',';
  bool has_headers = true;
  std::vector<std::pair<std::string, std::string>> mapping;
  if (const Value* v = config.get("delimiter"); v != nullptr && v->is_string() && !v->string_unchecked().view().empty()) {
    // Only the first byte of the setting is used, as the delimiter is a single char.
    delimiter = v->string_unchecked().view().front();
  }
  if (const Value* v = config.get("has_headers"); v != nullptr && v->is_bool()) has_headers = v->bool_unchecked();
  if (const Value* v = config.get("field_mapping"); v != nullptr && v->is_object()) {
    for (const auto& [key, value] : v->object_unchecked()) {
      // Pairs whose target is not a string are dropped. The rest keep the map's key order.
      if (value.is_string()) mapping.emplace_back(std::string(key.view()), std::string(value.string_unchecked().view()));
    }
  }
  return std::make_unique<CSVProcessorNode>(std::move(mapping), has_headers, delimiter, read_max_size_bytes(config));
}

CSVProcessorNode::CSVProcessorNode(std::vector<std::pair<std::string, std::string>> field_mapping, bool has_headers,
                                   char delimiter, std::uint64_t max_size_bytes)
    : LibraryNode(csv_inputs(), csv_outputs()),
      field_mapping_(std::move(field_mapping)),
      has_headers_(has_headers),
      delimiter_(delimiter),
      max_size_bytes_(max_size_bytes) {}

std::expected<ValueMap, NodeError> CSVProcessorNode::execute(const core::ExecutionContext& /*ctx*/,
                                                             ValueMap inputs) const {
  const Value* action = string_input(inputs, "action");
  if (action == nullptr) return std::unexpected(NodeError::missing_input("action"));
  // Makes the action case-insensitive, so READ works like read. If lowering fails, the text is
  // compared as given.
  auto lowered = core::unicode_to_lower(action->string_unchecked().view());
  const std::string name = lowered ? std::move(*lowered) : std::string(action->string_unchecked().view());
  if (name == "read") return read(inputs);
  if (name == "write") return write(inputs);
  if (name == "transform") return transform(inputs);
  return std::unexpected(NodeError::invalid_input("action", "read, write, or transform", name));
}

// A source_path wins over content when both are given. The size limit applies to files alone;
// content is parsed whatever its length.
std::expected<ValueMap, NodeError> CSVProcessorNode::read(const ValueMap& inputs) const {
  // Declared outside the branch because the view below points into it and has to remain valid
  // until parsing is done.
  std::string file_bytes;
  std::string_view bytes;
  if (const Value* source = string_input(inputs, "source_path")) {
    const std::string path(source->string_unchecked().view());
    const auto too_large = [&] {
      return std::unexpected(NodeError::resource_limit("file_size", fmt::format("{} bytes", max_size_bytes_)));
    };
    // Checking the size first refuses a large file before any of it is read. If the size cannot be
    // had, its error takes the place of the read result, so both failures are reported by the same
    // code below.
    auto size = file_io::regular_file_size(path);
    if (size && *size > max_size_bytes_) return too_large();
    // The limit bounds the read as well: the size may change after it was checked.
    auto read = size ? file_io::read_whole_file(path, max_size_bytes_) : std::unexpected(size.error());
    // A file that grew past the limit after the size check gets the same resource error as one
    // that was too large from the start.
    if (!read && read.error() == std::errc::file_too_large) return too_large();
    if (!read) {
      std::string cause = file_io::error_text(read.error());
      return std::unexpected(
          NodeError::execution_failed(fmt::format("failed to read CSV file '{}': {}", path, cause), cause));
    }
    file_bytes = std::move(*read);
    bytes = file_bytes;
  } else if (const Value* content = string_input(inputs, "content")) {
    bytes = content->string_unchecked().view();
  } else {
    return std::unexpected(NodeError::missing_input("source_path or content"));
  }
  auto rows = parse_csv_rows(bytes, delimiter_, has_headers_);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Renaming follows parsing, so the mapping is matched against the keys the parser gave the rows,
  // and the reported columns carry the new names. Without a mapping the rows are moved on with no
  // rebuild.
  if (!field_mapping_.empty()) {
    auto renamed = apply_field_mapping(*rows, field_mapping_);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    return table_outputs(std::move(*renamed));
  }
  return table_outputs(std::move(*rows));
}

// Writes keys as they stand; the configured renaming is not applied here. The result goes to a
// file when dest_path is a string and is returned as text otherwise.
std::expected<ValueMap, NodeError> CSVProcessorNode::write(const ValueMap& inputs) const {
  const Value* data = inputs.get("data");
  if (data == nullptr) return std::unexpected(NodeError::missing_input("data"));
  if (!data->is_array()) {
    return std::unexpected(NodeError::invalid_input("data", "array of objects", std::string(data->kind_name())));
  }
  const ValueArray& rows = data->array_unchecked();
  const std::vector<std::string> columns = all_row_columns(rows);
  // The whole text is built before the file system is touched.
  std::string text = write_csv_text(rows, columns, delimiter_, has_headers_);

  ValueMap out;
  out.insert("row_count", Value(static_cast<std::int64_t>(rows.size())));
  out.insert("columns", column_values(columns));
  if (const Value* dest = string_input(inputs, "dest_path")) {
    const std::string path(dest->string_unchecked().view());
    const std::string_view parent = file_io::parent_path(path);
    // A bare file name has no parent part, so there is nothing to create.
    if (!parent.empty()) {
      if (auto made = file_io::create_directories(parent); !made) {
        std::string cause = file_io::error_text(made.error());
        return std::unexpected(
            NodeError::execution_failed(fmt::format("failed to create directories: {}", cause), cause));
      }
    }
    if (auto written = file_io::write_file(path, text); !written) {
      std::string cause = file_io::error_text(written.error());
      return std::unexpected(
          NodeError::execution_failed(fmt::format("failed to write CSV file '{}': {}", path, cause), cause));
    }
    // Reached only after the write succeeded, so a written_path in the output means that file was
    // written.
    out.insert("written_path", Value(path));
  } else {
    out.insert("content", Value(text));
  }
  return out;
}

// Works on rows already in memory, so the delimiter, header and size settings play no part. The
// input is only read: the output holds either a copy of the rows or rebuilt ones.
std::expected<ValueMap, NodeError> CSVProcessorNode::transform(const ValueMap& inputs) const {
  const Value* data = inputs.get("data");
  if (data == nullptr) return std::unexpected(NodeError::missing_input("data"));
  if (field_mapping_.empty()) return table_outputs(*data);
  auto renamed = apply_field_mapping(*data, field_mapping_);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  return table_outputs(std::move(*renamed));
}

}  // namespace rudivir::nodes
