// The byte scanner under every JSON read: Values (core/json.h) and records
// (core/record.h). It tracks the nesting depth over the whole text (at most 127
// levels) and renders errors with the fixed messages and " at line L column C".
//
// Positions follow one rule: an error about a byte that was looked at but not
// consumed points at that byte; an error raised after consuming something points
// at the last byte consumed. Columns count bytes from 1; at the very start of a
// line the column is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rudivir::core {

// The fixed syntax messages.
enum class JsonSyntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view message(JsonSyntax code) noexcept;

// A JSON number as read: non-negative integers that fit u64, negative integers
// that fit i64, everything else as a double.
struct JsonNumber {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) noexcept : text_(text) {}
  // Resumes reading `text` at `offset` with the given depth budget (for values
  // that were held back and are read later, keeping their true positions).
  JsonReader(std::string_view text, std::size_t offset, int remaining_depth) noexcept
      : text_(text), pos_(offset), remaining_depth_(remaining_depth) {}

  // Skips whitespace; returns the next byte without consuming it, or -1 at the end.
  int peek();
  // Consumes one byte (after peek()).
  void bump() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }
  std::string_view text() const noexcept { return text_; }
  int remaining_depth() const noexcept { return remaining_depth_; }

  // Errors at the last consumed byte / at the byte being looked at.
  JsonError error(JsonSyntax code) const;
  JsonError peek_error(JsonSyntax code) const;
  // A data error (wrong shape) at the current position.
  JsonError data_error(std::string message) const;
  // The same error placed at this reader's current position.
  JsonError relocate(JsonError e) const;

  // After peek() saw 'n', 't' or 'f': consumes the literal.
  std::expected<void, JsonError> parse_ident(std::string_view rest);
  // After peek() saw '"': consumes the string and returns its text, which lives
  // in the input or in `scratch` until the next call.
  std::expected<std::string_view, JsonError> parse_string(std::string& scratch);
  // After peek() saw '-' or a digit: consumes the number.
  std::expected<JsonNumber, JsonError> parse_number();
  // Skips one value of any kind (for unknown fields).
  std::expected<void, JsonError> skip_value();

  // Depth accounting around '[' and '{' (call before consuming the bracket).
  std::expected<void, JsonError> enter();
  void leave() noexcept { ++remaining_depth_; }

  // Sequence and map walking, after the opening bracket was consumed.
  // Returns true when another element follows (positioned at it).
  std::expected<bool, JsonError> next_element(bool& first);
  // Returns true when another key follows (positioned at its '"').
  std::expected<bool, JsonError> next_key(bool& first);
  std::expected<void, JsonError> parse_colon();
  // Consume the closing bracket; report trailing content inside it.
  std::expected<void, JsonError> end_seq();
  std::expected<void, JsonError> end_map();
  // end_seq() for an array of which `consumed` elements were read. Reading a
  // parsed JSON value (from_value()), elements beyond them fail with "invalid
  // length <all>, expected fewer elements in array"; reading text, as end_seq().
  std::expected<void, JsonError> end_seq_after(std::size_t consumed);

  // Marks this reader as reading the normalised text of a parsed JSON value
  // rather than outside text: array overruns are counted (end_seq_after).
  void set_from_value() noexcept { from_value_ = true; }
  bool from_value() const noexcept { return from_value_; }
  // After the top-level value: only whitespace may follow.
  std::expected<void, JsonError> end();

  // For a value of the wrong kind: consumes a scalar (or looks at an opening
  // bracket) and returns "invalid type: <found>, expected <expected>", or the
  // syntax error met while scanning the scalar.
  JsonError invalid_type(std::string_view expected);

  // Reads a whole Value here (counts toward this text's depth).
  std::expected<Value, JsonError> read_value();

  // The JSON text of the next value, unparsed but validated (for buffering).
  std::expected<std::string_view, JsonError> raw_value();

 private:
  JsonError error_at(std::size_t index, JsonErrorCategory category, std::string message) const;
  std::expected<Value, JsonError> read_value_impl();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool from_value_ = false;
  // Elements of the arrays being read, so each array is allocated once at its
  // final size.
  std::vector<Value> pending_;
};

// Renders a found-value description for "invalid type" errors, e.g.
// `integer `5``, `string "x"`, `floating point `1.5``, `boolean `true``, `null`,
// `sequence`, `map`.
std::string describe_number(const JsonNumber& n);

}  // namespace rudivir::core
