// The file formats the file nodes know (names, choice by extension) and the
// routines that turn a file's bytes into a Value: whole-content parsing by format
// and the CSV table parser (an Array of row Objects whose fields are all Strings).
// Plain functions without state; they never touch the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes {

// Stored as its byte in node configurations.
enum class FileFormat : std::uint8_t {
  Auto = 0,  // not chosen yet; must be resolved before parsing
  Text = 1,
  Binary = 2,
  Json = 3,
  Csv = 4,
  Toml = 5,
};

// "auto", "text", "binary", "json", "csv", "toml".
std::string_view format_name(FileFormat format) noexcept;

// Case-insensitive (full Unicode lower-casing), untrimmed: txt/text/plain, bin/binary,
// json, csv, toml; every other name (including "") gives Auto.
FileFormat parse_file_format(std::string_view name);

// From the extension of the path's last component; never Auto. Unknown, empty or
// missing extensions give Binary; yaml, xml, html and other text kinds give Text.
FileFormat detect_format_from_extension(std::string_view path);

// Text (valid UTF-8, unchanged), Binary (exact copy), Json (one value, at most 127
// nesting levels, no byte-order mark) or Toml (a leading byte-order mark skipped,
// date-times as their TOML text). Auto and Csv fail with fixed messages.
std::expected<core::Value, core::NodeError> parse_file_content(std::string_view content,
                                                               FileFormat format);

// Delimited records (quote '"', doubled quotes inside quoted fields, records end at LF,
// CR or CRLF, empty lines skipped) into one Object per data record. Keys are the header
// names when `has_headers`, else "column_0", "column_1", ...; every record must have as
// many fields as the first. CPU-bound: asynchronous callers run it on a blocking worker.
std::expected<core::Value, core::NodeError> parse_csv_rows(std::string_view content,
                                                           char delimiter, bool has_headers);

}  // namespace rudivir::nodes
