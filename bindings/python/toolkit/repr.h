// Text forms for __repr__ and messages, built on the engine's debug-text writer
// (core/debug_text.h): booleans as true/false, optional values as None or
// Some(value), text quoted with the debug escapes, floats in the debug form.
//
//   ReprBuilder r("OrchToolPolicy");          // OrchToolPolicy(clearance=Secret, limit=3)
//   r.raw("clearance", "Secret"); r.integer("limit", 3);
//   return r.finish();
//
//   enum_repr("QorvVerdict", "Held", EnumReprStyle::Dotted)    // QorvVerdict.Held
//   enum_repr("DelegatePostureLevel", "Supervised")            // DelegatePostureLevel(Supervised)
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/value.h"

namespace rudivir::python {

namespace py = pybind11;

// A str from UTF-8 text (strict decoding: engine text is valid UTF-8).
py::str to_py_str(std::string_view text);
// A new str of ASCII text, made by one copy without a UTF-8 decode, or null with the Python
// error set. `text` must be ASCII.
PyObject* new_ascii_str(std::string_view text) noexcept;
// A new str of UTF-8 text, or null with the Python error set: the str PyUnicode_DecodeUTF8
// gives (the interpreter's shared strs for the empty text and one character included), but
// ASCII text, nearly all engine text (ids, hex, timestamps, names), is copied into it in one
// pass that checks it on the way.
PyObject* new_utf8_str(std::string_view text) noexcept;

// "Name(" + parts + ")" with parts "key=value" joined by ", ".
class ReprBuilder {
 public:
  explicit ReprBuilder(std::string_view class_name) {
    out_ += class_name;
    out_ += '(';
  }
  // key=text, the value written as it is.
  ReprBuilder& raw(std::string_view key, std::string_view text) {
    start(key);
    out_ += text;
    return *this;
  }
  // An unnamed part.
  ReprBuilder& positional(std::string_view text) {
    start({});
    out_ += text;
    return *this;
  }
  ReprBuilder& str(std::string_view key, std::string_view text) {
    start(key);
    core::append_debug_str(out_, text);
    return *this;
  }
  ReprBuilder& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  ReprBuilder& integer(std::string_view key, std::int64_t value) { return raw(key, std::to_string(value)); }
  ReprBuilder& unsigned_integer(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  ReprBuilder& floating(std::string_view key, double value) {
    start(key);
    core::append_debug_float(out_, value);
    return *this;
  }
  std::string finish() {
    out_ += ')';
    return std::move(out_);
  }

 private:
  void start(std::string_view key) {
    if (!first_) out_ += ", ";
    first_ = false;
    if (!key.empty()) {
      out_ += key;
      out_ += '=';
    }
  }
  std::string out_;
  bool first_ = true;
};

// None or Some(<value in debug form>).
std::string debug_optional_int(std::optional<std::int64_t> value);
std::string debug_optional_uint(std::optional<std::uint64_t> value);
std::string debug_optional_float(std::optional<double> value);
std::string debug_optional_str(std::optional<std::string_view> value);

enum class EnumReprStyle : std::uint8_t {
  Parenthesised,  // Class(Variant)
  Dotted,         // Class.Variant
};
std::string enum_repr(std::string_view class_name, std::string_view variant,
                      EnumReprStyle style = EnumReprStyle::Parenthesised);

}  // namespace rudivir::python
