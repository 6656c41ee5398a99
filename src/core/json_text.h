// JsonText: one JSON value held as its compact text, for values whose integers must stay
// exact over the whole unsigned and signed 64-bit ranges (a Value turns an integer above
// 9223372036854775807 into a Float).
//
// The text is normalised the way the engine writes a Value: no white space, object members
// in key-byte order (a repeated key keeps the later value), strings with the engine's
// escapes, floats in the engine's float form. For every JSON text whose integers fit a
// Value, JsonText::parse(t).text() equals to_json(read_json_value(t)).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/record.h"
#include "core/value.h"

namespace rudivir::core {

class JsonText {
 public:
  // JSON null.
  JsonText() : text_("null") {}

  static std::expected<JsonText, JsonError> parse(std::string_view json);
  static JsonText of(const Value& value);
  // Reads one value at the reader's position (for record fields).
  static std::expected<JsonText, JsonError> read(JsonReader& reader);
  // Text already in the normalised form above (written by this engine's writers, or a
  // member cut out of another JsonText), taken without a second pass. The caller vouches
  // for the form: nothing is checked.
  static JsonText from_normalised(std::string text) noexcept { return JsonText(std::move(text)); }

  std::string_view text() const noexcept { return text_; }
  // The kind of the held value, from its first byte.
  bool is_null() const noexcept { return text_[0] == 'n'; }
  bool is_object() const noexcept { return text_[0] == '{'; }
  bool is_array() const noexcept { return text_[0] == '['; }
  bool is_string() const noexcept { return text_[0] == '"'; }
  bool is_boolean() const noexcept { return text_[0] == 't' || text_[0] == 'f'; }
  bool is_number() const noexcept {
    return !is_null() && !is_object() && !is_array() && !is_string() && !is_boolean();
  }

  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  explicit JsonText(std::string text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

template <>
struct JsonCodec<JsonText> {
  static JsonResult read(JsonReader& r, JsonText& out);
  static void write(JsonWriter& w, const JsonText& v);
};

}  // namespace rudivir::core
