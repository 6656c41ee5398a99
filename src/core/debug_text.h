// The diagnostic ("debug") text form used in reprs and messages, single-line or
// alternate (multi-line, four-space indents, a comma after every entry):
//
//   single-line:  Retry { max: 3, delay: Some(1.5s) }   Array([Integer(1)])
//   alternate:    Retry {
//                     max: 3,
//                     delay: Some(
//                         1.5s,
//                     ),
//                 }
//
// DebugWriter is a streaming builder: open a struct, tuple, list or map, start
// each entry, write the entry's value (plain text or another nested opening),
// close. It keeps its own stack, so callers can drive it without recursion.
//
//   DebugWriter w(out, alternate);
//   w.begin_struct("Retry");
//   w.field("max");  w.raw("3");
//   w.field("delay"); w.begin_tuple("Some"); w.entry(); w.raw("1.5s"); w.end();
//   w.end();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::core {

// Appends `text` quoted, escaping \" \\ \t \r \n \0 and writing characters that
// cannot be shown as \u{hex}; the single quote stays as it is.
void append_debug_str(std::string& out, std::string_view text);
// Appends a byte string literal b"..." (printable ASCII as is, \" \\ \n \r \t \0,
// other bytes as \xNN in lowercase hex).
void append_debug_bytes(std::string& out, std::span<const std::uint8_t> bytes);
// Appends a character literal: 'a', '\'' , '\n', '\u{301}'.
void append_debug_char(std::string& out, char32_t c);
std::string debug_str(std::string_view text);

class DebugWriter {
 public:
  DebugWriter(std::string& out, bool alternate) : out_(out), alternate_(alternate) {}

  bool alternate() const noexcept { return alternate_; }
  std::string& out() noexcept { return out_; }

  // Name { a: 1 } ; an empty struct prints as Name.
  void begin_struct(std::string_view name);
  // Name(1, 2) ; an empty tuple prints as Name.
  void begin_tuple(std::string_view name);
  // [1, 2]
  void begin_list();
  // {"k": 1}
  void begin_map();
  // {1, 2}
  void begin_set();

  // Starts a struct field: writes the separator, then "name: ".
  void field(std::string_view name);
  // Starts a tuple, list or set entry, or a map key.
  void entry();
  // Between a map key and its value: ": ".
  void map_value() { out_ += ": "; }
  // Closes the innermost struct, tuple, list, map or set.
  void end();

  // Convenience for a whole struct field with plain text: field(name); raw(text).
  void field_raw(std::string_view name, std::string_view text) {
    field(name);
    raw(text);
  }
  void field_str(std::string_view name, std::string_view text) {
    field(name);
    str(text);
  }
  // An optional text field: Some("...") or None.
  void field_optional_str(std::string_view name, const std::optional<std::string>& text) {
    field(name);
    if (!text) return none();
    begin_some();
    str(*text);
    end();
  }

  // Values.
  void raw(std::string_view text) { out_ += text; }
  void str(std::string_view text) { append_debug_str(out_, text); }
  void bytes(std::span<const std::uint8_t> b) { append_debug_bytes(out_, b); }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // Shortest round-trip form: 1.0, 0.1, 1e16, 1e-5, NaN, inf.
  void floating(double v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void none() { out_ += "None"; }
  // Some( ... ): write the inner value, then end().
  void begin_some() {
    begin_tuple("Some");
    entry();
  }

  std::size_t depth() const noexcept { return frames_.size(); }

 private:
  enum class Kind : std::uint8_t { Struct, Tuple, List, Map, Set };
  struct Frame {
    Kind kind;
    bool has_entries;
  };
  void open(Kind kind);
  void indent(std::size_t levels);

  std::string& out_;
  bool alternate_;
  std::vector<Frame> frames_;
};

}  // namespace rudivir::core
