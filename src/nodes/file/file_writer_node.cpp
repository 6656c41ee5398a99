/*
 * Turns an input value into bytes and writes them to a path in one of three ways. execute settles
 * the format, creates the parent directories if configured, serialises the value completely in
 * memory, and only then touches the target, so a value that cannot be serialised leaves an
 * existing file as it was. The write mode picks the route first; the atomic flag matters only when
 * the mode is not Append. TOML output goes through a recursive conversion into a toml++ tree,
 * which is then printed.
 */
#include "nodes/file/file_writer_node.h"

#include <array>
#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/nodes/internal/value_text.h"
#include "core/unicode_case.h"
#include "core/uuid.h"
#include "nodes/config_keys.h"
#include "nodes/file/file_io.h"
#include "nodes/file/file_reader_node.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::array<DeclaredKey, 4> kDeclaredKeys = {{
    {"format", ConfigKind::String},
    {"mode", ConfigKind::String},
    {"create_dirs", ConfigKind::Boolean},
    {"atomic", ConfigKind::Boolean},
}};

std::vector<core::ParamDef> writer_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("path", ParamType::Kind::String, "Path to the file to write", true));
  params.push_back(make_param("content", ParamType::Kind::Any, "Content to write", true));
  params.push_back(make_param("format", ParamType::Kind::String, "Format override (json/toml/text/binary)"));
  return params;
}

std::vector<core::ParamDef> writer_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("path", ParamType::Kind::String, "The path that was written to"));
  params.push_back(make_param("size_bytes", ParamType::Kind::Integer, "Number of bytes written"));
  params.push_back(make_param("format", ParamType::Kind::String, "Format that was used"));
  return params;
}

// A String is written as its bare characters, without quotes; other kinds use their display text.
std::string text_form(const Value& value) {
  if (value.is_string()) return std::string(value.string_unchecked().view());
  return core::nodes::internal::value_display(value);
}

// templ needs its placeholders in the order path, then cause. fmt::runtime turns off the
// compile-time check, so a template with more than two placeholders would throw when an error is
// being reported.
NodeError failed(std::string_view templ, std::string_view path, const std::error_code& error) {
  std::string cause = file_io::error_text(error);
  return NodeError::execution_failed(fmt::format(fmt::runtime(templ), path, cause), cause);
}

// TOML of a value's JSON form: no nulls (nor NaN or infinities, whose JSON form is
// null) and an Object at the top.
struct TomlError {
  std::string text;
};


// Declared ahead because the conversion is mutually recursive: a node that is an Array or Object
// calls these, and they call to_toml_node for each element.
std::expected<toml::array, TomlError> toml_array(const core::ValueArray& items);
std::expected<toml::table, TomlError> toml_table(const ValueMap& map);

// Hands the converted value to `insert` instead of returning it, since each kind yields a
// different C++ type. The caller's generic lambda then appends it to an array or stores it under a
// key. On an error `insert` is not called, and the error travels up through the enclosing arrays
// and tables, so a single null deep inside refuses the whole document.
template <class Insert>
std::expected<void, TomlError> to_toml_node(const Value& value, Insert&& insert) {
  switch (value.kind()) {
    case core::ValueKind::Null: return std::unexpected(TomlError{"unsupported None value"});
    case core::ValueKind::Bool: insert(value.bool_unchecked()); return {};
    case core::ValueKind::Integer: insert(value.integer_unchecked()); return {};
    case core::ValueKind::Float: {
      const double f = value.float_unchecked();
      // Reported with the same text as a null, because that is what NaN and infinities become in
      // JSON.
      if (!std::isfinite(f)) return std::unexpected(TomlError{"unsupported None value"});
      insert(f);
      return {};
    }
    case core::ValueKind::String: insert(std::string(value.string_unchecked().view())); return {};
    case core::ValueKind::Bytes: {
      // The JSON form of bytes: standard padded base64 text.
      std::string json = core::to_json(value);
      // Drops the quotes around the JSON string: the two bytes "hi" become "aGk=" with quotes, and
      // the text between them is inserted.
      insert(json.substr(1, json.size() - 2));
      return {};
    }
    case core::ValueKind::Array: {
      auto array = toml_array(value.array_unchecked());
      if (!array) return std::unexpected(std::move(array.error()));
      insert(std::move(*array));
      return {};
    }
    case core::ValueKind::Object: {
      auto table = toml_table(value.object_unchecked());
      if (!table) return std::unexpected(std::move(table.error()));
      insert(std::move(*table));
      return {};
    }
  }
  return {};
}

std::expected<toml::array, TomlError> toml_array(const core::ValueArray& items) {
  toml::array out;
  for (const Value& item : items) {
    auto added = to_toml_node(item, [&](auto&& v) { out.push_back(std::forward<decltype(v)>(v)); });
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return out;
}

// toml::table keeps its keys sorted, so the printed order need not follow the order of the map.
std::expected<toml::table, TomlError> toml_table(const ValueMap& map) {
  toml::table out;
  for (const auto& [key, item] : map) {
    const std::string name(key.view());
    auto added = to_toml_node(item, [&](auto&& v) { out.insert_or_assign(name, std::forward<decltype(v)>(v)); });
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return out;
}

std::expected<std::string, NodeError> write_toml(const Value& value) {
  const auto fail = [](std::string cause) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format("TOML serialization failed: {}", cause), cause));
  };
  // A TOML document is a table, so a bare Array, String or number cannot stand at the top,
  // although each may appear inside.
  if (!value.is_object()) return fail("unsupported rust type");
  auto table = toml_table(value.object_unchecked());
  if (!table) return fail(std::move(table.error().text));
  std::ostringstream out;
  // format_flags::none turns off the formatter's optional notations, such as literal and
  // multi-line strings.
  out << toml::toml_formatter(*table, toml::format_flags::none);
  std::string text = std::move(out).str();
  // Ends a non-empty document with a newline without doubling one that is already there; empty
  // output stays empty.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace

WriteMode parse_write_mode(std::string_view text) {
  auto lowered = core::unicode_to_lower(text);
  // If lower-casing fails, the text is compared as it stands. `name` may point into `lowered`, so
  // `lowered` has to stay alive for the comparisons below.
  const std::string_view name = lowered ? std::string_view(*lowered) : text;
  if (name == "append") return WriteMode::Append;
  if (name == "fail" || name == "errorifexists" || name == "error_if_exists") return WriteMode::ErrorIfExists;
  return WriteMode::Overwrite;
}

std::expected<std::string, NodeError> serialize_content(const Value& value, FileFormat format) {
  switch (format) {
    case FileFormat::Auto:
      return std::unexpected(NodeError::execution_failed("cannot serialize with Auto format; resolve format first"));
    case FileFormat::Csv:
      return std::unexpected(NodeError::execution_failed("CSV serialization should be handled by CSVProcessorNode"));
    case FileFormat::Text: return text_form(value);
    case FileFormat::Binary:
      // Bytes go out unchanged. Under Binary another kind is written as under Text, so the String
      // "abc" gives three bytes, while Json would add quotes.
      if (value.is_bytes()) return std::string(value.bytes_unchecked().chars());
      return text_form(value);
    case FileFormat::Json: return core::to_json_pretty(value);
    case FileFormat::Toml: return write_toml(value);
  }
  // Reached only by a FileFormat holding a number outside the enumerators, since each named case
  // returns.
  return std::unexpected(NodeError::execution_failed("cannot serialize with Auto format; resolve format first"));
}

core::NodeMetadata FileWriterNode::metadata() {
  return library_metadata(kTypeName, "Writes content to files with format support and atomic operations", "file",
                          writer_inputs(), writer_outputs(), {"file", "io", "write"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> FileWriterNode::create(ValueMap config) {
  // Runs before any setting is read, so a refused configuration never becomes a node.
  if (auto checked = validate_config_keys(kTypeName, config, kDeclaredKeys); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The defaults for absent keys: overwrite through a temporary file, create the parent
  // directories, and let the input or the extension choose the format.
  FileFormat format = FileFormat::Auto;
  WriteMode mode = WriteMode::Overwrite;
  bool create_dirs = true;
  bool atomic = true;
  if (const Value* v = config.get("format"); v != nullptr && v->is_string()) {
    format = parse_file_format(v->string_unchecked().view());
  }
  if (const Value* v = config.get("mode"); v != nullptr && v->is_string()) {
    mode = parse_write_mode(v->string_unchecked().view());
  }
  if (const Value* v = config.get("create_dirs"); v != nullptr && v->is_bool()) create_dirs = v->bool_unchecked();
  if (const Value* v = config.get("atomic"); v != nullptr && v->is_bool()) atomic = v->bool_unchecked();
  return std::make_unique<FileWriterNode>(create_dirs, atomic, mode, format);
}

FileWriterNode::FileWriterNode(bool create_dirs, bool atomic, WriteMode mode, FileFormat format)
    : LibraryNode(writer_inputs(), writer_outputs()),
      create_dirs_(create_dirs),
      atomic_(atomic),
      mode_(mode),
      format_(format) {}

std::expected<ValueMap, NodeError> FileWriterNode::execute(const core::ExecutionContext& /*ctx*/,
                                                           ValueMap inputs) const {
  const Value* path_value = inputs.get("path");
  if (path_value == nullptr || !path_value->is_string()) return std::unexpected(NodeError::missing_input("path"));
  const std::string path(path_value->string_unchecked().view());
  const Value* content = inputs.get("content");
  // Only an absent content is an error here; a Null value is passed on, and the chosen format
  // decides whether it can be written.
  if (content == nullptr) return std::unexpected(NodeError::missing_input("content"));
  const FileFormat format = resolve_file_format(inputs, format_, path);

  const auto already_exists = [&] {
    return NodeError::execution_failed(fmt::format("file already exists: {}", path));
  };
  // An early answer only; the write below is what makes the refusal certain.
  if (mode_ == WriteMode::ErrorIfExists && file_io::file_size(path)) return std::unexpected(already_exists());

  if (create_dirs_) {
    const std::string_view parent = file_io::parent_path(path);
    // A bare name such as "c.txt" has no parent part, so there is nothing to create.
    if (!parent.empty()) {
      if (auto made = file_io::create_directories(parent); !made) {
        return std::unexpected(failed("failed to create directories for '{}': {}", path, made.error()));
      }
    }
  }

  auto bytes = serialize_content(*content, format);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // Tested before the atomic flag, so appending writes straight to the file even though atomic
  // defaults to true.
  if (mode_ == WriteMode::Append) {
    if (auto appended = file_io::append_file(path, *bytes); !appended) {
      // Indexed by AppendStep, so the order must stay Open, Write, Flush.
      constexpr std::array<std::string_view, 3> kTemplates = {"failed to open file '{}' for append: {}",
                                                               "failed to append to file '{}': {}",
                                                               "failed to flush file '{}': {}"};
      return std::unexpected(
          failed(kTemplates[static_cast<std::size_t>(appended.error().step)], path, appended.error().error));
    }
  } else if (atomic_) {
    auto uuid = core::Uuid::new_v4();
    if (!uuid) return std::unexpected(NodeError::execution_failed(fmt::format("failed to write temp file '{}': {}", path, uuid.error()), uuid.error()));
    // The temporary file sits beside the target because rename cannot cross file systems. The
    // random part keeps two writers of the same path from sharing one temporary file.
    const std::string temp_path = fmt::format("{}.tmp.{}", path, uuid->hyphenated());
    const bool no_replace = mode_ == WriteMode::ErrorIfExists;
    if (auto replaced = file_io::replace_file(path, temp_path, *bytes, no_replace); !replaced) {
      const file_io::ReplaceError& e = replaced.error();
      if (e.step == file_io::ReplaceStep::WriteTemp) {
        return std::unexpected(failed("failed to write temp file '{}': {}", temp_path, e.error));
      }
      // The target appeared after the early check. Reporting it with the same message hides from
      // the caller which of the two checks caught it.
      if (no_replace && e.error == std::errc::file_exists) return std::unexpected(already_exists());
      return std::unexpected(failed("failed to rename temp file to '{}': {}", path, e.error));
    }
  } else {
    // Without the temporary file, the exclusive create gives ErrorIfExists its guarantee, while
    // the plain write truncates whatever is there.
    auto written = mode_ == WriteMode::ErrorIfExists ? file_io::create_new_file(path, *bytes)
                                                     : file_io::write_file(path, *bytes);
    if (!written) {
      if (mode_ == WriteMode::ErrorIfExists && written.error() == std::errc::file_exists) {
        return std::unexpected(already_exists());
      }
      return std::unexpected(failed("failed to write file '{}': {}", path, written.error()));
    }
  }

  ValueMap outputs;
  outputs.insert("path", Value(path));
  // Counts the bytes of this write; after an append the file itself may be larger.
  outputs.insert("size_bytes", Value(static_cast<std::int64_t>(bytes->size())));
  outputs.insert("format", Value(format_name(format)));
  return outputs;
}

}  // namespace rudivir::nodes
