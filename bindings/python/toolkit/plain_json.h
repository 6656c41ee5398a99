// PlainJson: the standard JSON data model (null, boolean, number, string, array,
// object) used by the lenient conversions of wire records, and the conversion of
// an engine Value into it. Numbers keep their kind: non-negative integers as
// unsigned 64-bit, negative ones as signed 64-bit, others as finite doubles.
// Objects are ordered by key bytes, like ValueMap. Touches no Python object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/value.h"

namespace rudivir::python {

class PlainJson {
 public:
  using Array = std::vector<PlainJson>;
  using Object = std::map<std::string, PlainJson, std::less<>>;
  using Variant = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  PlainJson() noexcept : v_(nullptr) {}
  PlainJson(std::nullptr_t) noexcept : v_(nullptr) {}
  PlainJson(bool b) noexcept : v_(b) {}
  // Integers keep their sign kind: >= 0 unsigned, < 0 signed.
  static PlainJson integer(std::int64_t i) noexcept {
    PlainJson j;
    if (i >= 0) {
      j.v_ = static_cast<std::uint64_t>(i);
    } else {
      j.v_ = i;
    }
    return j;
  }
  static PlainJson unsigned_integer(std::uint64_t u) noexcept {
    PlainJson j;
    j.v_ = u;
    return j;
  }
  // Non-finite values become null: plain JSON cannot hold them.
  static PlainJson number(double d) noexcept;
  PlainJson(std::string s) noexcept : v_(std::move(s)) {}
  PlainJson(Array a) noexcept : v_(std::move(a)) {}
  PlainJson(Object o) noexcept : v_(std::move(o)) {}

  const Variant& get() const noexcept { return v_; }
  Variant& get() noexcept { return v_; }
  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }

  friend bool operator==(const PlainJson&, const PlainJson&) = default;

 private:
  Variant v_;
};

// Bytes become standard padded base64 text; non-finite floats become null.
PlainJson value_to_plain_json(const core::Value& value);
PlainJson::Object value_map_to_plain_json(const core::ValueMap& map);

// Diagnostic text form: Null, Bool(true), Number(1.5), String("ok"),
// Array [..], Object {"k": ..}; `alternate` for the multi-line form.
void append_debug(std::string& out, const PlainJson& json, bool alternate = false);
std::string debug_text(const PlainJson& json, bool alternate = false);

// Compact JSON text (the engine's float and string forms).
void write_plain_json(std::string& out, const PlainJson& json);
std::string to_json(const PlainJson& json);

}  // namespace rudivir::python
