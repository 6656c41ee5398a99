// Field codecs shared by records (use with core::field_with): RFC 3339 timestamps as
// text, UUIDs as text, and any field codec made nullable.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/record.h"
#include "core/timestamp.h"
#include "core/uuid.h"

namespace rudivir::core {

// An RFC 3339 text (any offset) read into UTC, the parser's diagnosis on failure;
// written in UTC with "Z".
struct Rfc3339Text {
  static JsonResult read(JsonReader& r, Timestamp& out) {
    std::string text;
    if (auto res = JsonCodec<std::string>::read(r, text); !res) return res;
    auto parsed = parse_rfc3339(text);
    if (!parsed) return std::unexpected(r.data_error(std::string(to_string(parsed.error()))));
    out = *parsed;
    return {};
  }
  static void write(JsonWriter& w, const Timestamp& v) { w.string(format_rfc3339(v)); }
};

// The same form where another kind is "invalid type: <found>, expected an RFC 3339
// formatted date and time string".
struct DateTimeString {
  static JsonResult read(JsonReader& r, Timestamp& out);
  static void write(JsonWriter& w, const Timestamp& v) { w.string(format_rfc3339(v)); }
};

// A UUID in any of its text forms: "invalid type: <found>, expected a formatted UUID
// string" for another kind, "UUID parsing failed: <why>" for bad text; written
// hyphenated in lower case.
struct UuidString {
  static JsonResult read(JsonReader& r, Uuid& out);
  static void write(JsonWriter& w, const Uuid& v) { w.string(v.hyphenated()); }
};

// `Codec`'s value, or null for an empty optional.
template <class Codec>
struct NullOr {
  template <class T>
  static JsonResult read(JsonReader& r, std::optional<T>& out) {
    auto is_null = internal::read_null(r);
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto res = Codec::read(r, value); !res) return res;
    out = std::move(value);
    return {};
  }
  template <class T>
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec::write(w, *v);
    } else {
      w.null();
    }
  }
};

}  // namespace rudivir::core
