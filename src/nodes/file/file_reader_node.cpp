/*
 * Reads one file into memory and returns its parsed content, the format used and the size. The
 * constructor fixes the size limit and a configured format, and execute applies them to each
 * call's inputs without changing the node. Control runs from choosing the format through the
 * metadata check and the bounded read to the parser. The format and limit helpers have external
 * linkage, and the other file nodes use the format choice or the default limit as well.
 */
#include "nodes/file/file_reader_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/file/file_io.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

std::vector<core::ParamDef> reader_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("path", ParamType::Kind::String, "Path to the file to read", true));
  params.push_back(make_param("format", ParamType::Kind::String, "Format override (json/toml/csv/text/binary)"));
  return params;
}

std::vector<core::ParamDef> reader_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("content", ParamType::Kind::Any, "Parsed file content"));
  params.push_back(make_param("format", ParamType::Kind::String, "Detected or specified format name"));
  params.push_back(make_param("size_bytes", ParamType::Kind::Integer, "File size in bytes"));
  return params;
}

}  // namespace

// Never returns Auto, which the parsers refuse. An input of "auto" or an unknown name does not
// fail but falls through: with input "xyz" and Csv configured the result is Csv, and with Auto
// configured the path's extension decides.
FileFormat resolve_file_format(const core::ValueMap& inputs, FileFormat configured, std::string_view path) {
  if (const Value* given = inputs.get("format"); given != nullptr && given->is_string()) {
    const FileFormat parsed = parse_file_format(given->string_unchecked().view());
    if (parsed != FileFormat::Auto) return parsed;
  }
  if (configured != FileFormat::Auto) return configured;
  return detect_format_from_extension(path);
}

std::uint64_t read_max_size_bytes(const core::ValueMap& config) {
  const Value* value = config.get("max_size_bytes");
  if (value == nullptr || !value->is_integer()) return kDefaultMaxFileSize;
  return static_cast<std::uint64_t>(value->integer_unchecked());
}

core::NodeMetadata FileReaderNode::metadata() {
  return library_metadata(kTypeName, "Reads files in various formats with automatic format detection", "file",
                          reader_inputs(), reader_outputs(), {"file", "io", "reader"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> FileReaderNode::create(core::ValueMap config) {
  FileFormat format = FileFormat::Auto;
  // A missing, non-String or unrecognised format leaves Auto, which postpones the choice to
  // execute.
  if (const Value* value = config.get("format"); value != nullptr && value->is_string()) {
    format = parse_file_format(value->string_unchecked().view());
  }
  return std::make_unique<FileReaderNode>(read_max_size_bytes(config), format);
}

FileReaderNode::FileReaderNode(std::uint64_t max_size_bytes, FileFormat format)
    : LibraryNode(reader_inputs(), reader_outputs()), max_size_bytes_(max_size_bytes), format_(format) {}

std::expected<core::ValueMap, NodeError> FileReaderNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                 core::ValueMap inputs) const {
  const Value* path_value = inputs.get("path");
  // A path of another type is reported in the same way as an absent one.
  if (path_value == nullptr || !path_value->is_string()) return std::unexpected(NodeError::missing_input("path"));
  const std::string path(path_value->string_unchecked().view());
  const FileFormat format = resolve_file_format(inputs, format_, path);

  auto size = file_io::regular_file_size(path);
  if (!size) {
    std::string cause = file_io::error_text(size.error());
    return std::unexpected(
        NodeError::execution_failed(fmt::format("cannot access file '{}': {}", path, cause), cause));
  }
  // A file of exactly the limit passes: with the default, 104857600 bytes are read and 104857601
  // are refused.
  if (*size > max_size_bytes_) {
    return std::unexpected(NodeError::resource_limit("file_size", fmt::format("{} bytes", max_size_bytes_)));
  }
  // The limit also bounds the read, so a file that grows after the check cannot
  // pull more than the limit into memory.
  auto bytes = file_io::read_whole_file(path, max_size_bytes_);
  if (!bytes) {
    // The file grew between the check and the read, so this gives the same limit error as the
    // check above.
    if (bytes.error() == std::errc::file_too_large) {
      return std::unexpected(NodeError::resource_limit("file_size", fmt::format("{} bytes", max_size_bytes_)));
    }
    std::string cause = file_io::error_text(bytes.error());
    return std::unexpected(
        NodeError::execution_failed(fmt::format("failed to read file '{}': {}", path, cause), cause));
  }

  // CSV has its own parser because parse_file_content refuses it. The comma and the header row are
  // fixed here, so "a,b" followed by "1,2" gives one Object with a = "1" and b = "2".
  auto content = format == FileFormat::Csv ? parse_csv_rows(*bytes, ',', true) : parse_file_content(*bytes, format);
  if (!content) return std::unexpected(std::move(content.error()));

  core::ValueMap outputs;
  outputs.insert("content", std::move(*content));
  outputs.insert("format", Value(format_name(format)));
  // This is the size found by the metadata query before the read, not a count of the bytes read.
  outputs.insert("size_bytes", Value(static_cast<std::int64_t>(*size)));
  return outputs;
}

}  // namespace rudivir::nodes
