// The engine's JSON text for Values, and the error every JSON read reports.
//
// Writing: single-line ("no whitespace") or pretty (two-space indents) JSON of a
// Value or ValueMap, appended to a growing buffer. Maps write in key order, Bytes
// as standard padded base64 strings, non-finite floats as null, other floats in
// the fixed float format (2.0, 0.1, 0.00001, 1e-6, 1e+16).
//
// Reading: any JSON value into a Value (a ValueMap only from an object). Integers
// beyond the 64-bit signed range become Float; a float beyond the double range
// fails with "number out of range"; arrays and objects nest at most 127 levels;
// a repeated object key keeps the later value. Errors carry a fixed message and
// the line and column where reading stopped; a failed read returns nothing.
//
// Records (structs with named fields) are read and written through core/record.h,
// which uses the same reader and error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/value.h"

namespace rudivir::core {

enum class JsonErrorCategory : std::uint8_t {
  Syntax,  // malformed text ("expected value", "trailing characters", ...)
  Data,    // well-formed text of the wrong shape ("missing field `x`", "invalid type: ...")
  Eof,     // the text ended early ("EOF while parsing a value")
};

struct JsonError {
  JsonErrorCategory category = JsonErrorCategory::Syntax;
  std::string message;     // the fixed message without position
  std::size_t line = 0;    // 1-based; 0 when no position is known
  std::size_t column = 0;  // bytes since the start of the line, at the stopping point

  // "<message> at line L column C" (just the message when line is 0).
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Arrays and objects may nest at most this many levels in one text.
inline constexpr std::size_t kJsonMaxDepth = 127;

// The deepest bracket nesting of JSON text this layer wrote (strings skipped): a
// cheap test of whether a written text stays within what the reader takes back.
std::size_t json_text_nesting(std::string_view written);

std::expected<Value, JsonError> read_json_value(std::string_view text);
// Only an object is accepted; otherwise "invalid type: ..., expected a map".
std::expected<ValueMap, JsonError> read_json_value_map(std::string_view text);

void write_json(std::string& out, const Value& value);
void write_json(std::string& out, const ValueMap& map);
// Two-space indents; `indent` is the level the value starts at (for values
// written inside pretty records).
void write_json_pretty(std::string& out, const Value& value, std::size_t indent = 0);
void write_json_pretty(std::string& out, const ValueMap& map, std::size_t indent = 0);

std::string to_json(const Value& value);
std::string to_json(const ValueMap& map);
std::string to_json_pretty(const Value& value);
std::string to_json_pretty(const ValueMap& map);

// Appends `text` as a quoted JSON string with the engine's escapes.
void write_json_string(std::string& out, std::string_view text);

}  // namespace rudivir::core
