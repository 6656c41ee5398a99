#include "core/record.h"

namespace rudivir::core {

std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() == 1) {
    s += '`';
    s += names[0];
    s += '`';
  } else if (names.size() == 2) {
    s += '`';
    s += names[0];
    s += "` or `";
    s += names[1];
    s += '`';
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += ", ";
      s += '`';
      s += names[i];
      s += '`';
    }
  }
  return s;
}

std::string missing_field_message(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field_message(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected) {
  std::string s = "unknown field `" + std::string(key) + "`, ";
  if (expected.empty()) return s + "there are no fields";
  return s + "expected " + one_of(expected);
}

std::string unknown_variant_message(std::string_view key, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `" + std::string(key) + "`, ";
  if (expected.empty()) return s + "there are no variants";
  return s + "expected " + one_of(expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string with_elements(std::string_view prefix, std::size_t count) {
  return std::string(prefix) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

namespace internal {
namespace {

bool number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<std::uint64_t, JsonError> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view type) {
  int c = r.peek();
  if (!number_start(c)) {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(type));
  }
  auto n = r.parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::U64:
      if (n->u <= max) return n->u;
      return std::unexpected(r.data_error(invalid_value_message(describe_number(*n), type)));
    case JsonNumber::Kind::I64:
      return std::unexpected(r.data_error(invalid_value_message(describe_number(*n), type)));
    case JsonNumber::Kind::F64: break;
  }
  return std::unexpected(r.data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(type)));
}

std::expected<std::int64_t, JsonError> read_signed(JsonReader& r, std::int64_t min, std::int64_t max,
                                                   std::string_view type) {
  int c = r.peek();
  if (!number_start(c)) {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(type));
  }
  auto n = r.parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::U64:
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(r.data_error(invalid_value_message(describe_number(*n), type)));
    case JsonNumber::Kind::I64:
      if (n->i >= min && n->i <= max) return n->i;
      return std::unexpected(r.data_error(invalid_value_message(describe_number(*n), type)));
    case JsonNumber::Kind::F64: break;
  }
  return std::unexpected(r.data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(type)));
}

std::expected<double, JsonError> read_double(JsonReader& r, std::string_view type) {
  int c = r.peek();
  if (!number_start(c)) {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(type));
  }
  auto n = r.parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::U64: return static_cast<double>(n->u);
    case JsonNumber::Kind::I64: return static_cast<double>(n->i);
    case JsonNumber::Kind::F64: return n->f;
  }
  return 0.0;
}

std::expected<bool, JsonError> read_null(JsonReader& r) {
  int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  if (c != 'n') return false;
  if (auto res = r.parse_ident("ull"); !res) return std::unexpected(std::move(res.error()));
  return true;
}

JsonResult expect_object(JsonReader& r, std::string_view expected) {
  int c = r.peek();
  if (c == '{') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(expected));
}

JsonResult expect_array(JsonReader& r, std::string_view expected) {
  int c = r.peek();
  if (c == '[') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(expected));
}

std::optional<JsonError> value_enum_shape_error(JsonReader& r) {
  if (!r.from_value()) return std::nullopt;
  const int c = r.peek();
  if (c == '"' || c < 0) return std::nullopt;
  if (c != '{') return r.invalid_type("string or map");
  // Count the members on a copy, so the real reader stays before the object.
  JsonReader scan = r;
  if (auto d = scan.enter(); !d) return d.error();
  scan.bump();
  std::size_t members = 0;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = scan.next_key(first);
    if (!more) return more.error();
    if (!*more) break;
    ++members;
    if (auto k = scan.parse_string(scratch); !k) return k.error();
    if (auto colon = scan.parse_colon(); !colon) return colon.error();
    if (auto skipped = scan.skip_value(); !skipped) return skipped.error();
  }
  if (members != 1) return r.data_error(invalid_value_message("map", "map with a single key"));
  return std::nullopt;
}

std::expected<std::size_t, JsonError> read_variant_index(JsonReader& r, std::span<const std::string_view> names) {
  if (auto shape = value_enum_shape_error(r)) return std::unexpected(std::move(*shape));
  std::string scratch;
  int c = r.peek();
  if (c == '"') {
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    int idx = find_name(names, *s);
    if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*s, names)));
    return static_cast<std::size_t>(idx);
  }
  if (c == '{') {
    // {"name": null}: the long form of a unit variant.
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.bump();
    if (r.peek() != '"') {
      if (r.peek() < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
      return std::unexpected(r.invalid_type("variant identifier"));
    }
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    int idx = find_name(names, *s);
    if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*s, names)));
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
    auto is_null = read_null(r);
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (!*is_null) return std::unexpected(r.invalid_type("unit variant"));
    r.leave();
    int end = r.peek();
    if (end == '}') {
      r.bump();
      return static_cast<std::size_t>(idx);
    }
    if (end < 0) return std::unexpected(r.error(JsonSyntax::EofWhileParsingObject));
    return std::unexpected(r.error(JsonSyntax::ExpectedSomeValue));
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.peek_error(JsonSyntax::ExpectedSomeValue));
}

std::expected<TaggedScan, JsonError> scan_tagged(JsonReader& r, std::string_view tag,
                                                 std::span<const std::string_view> tags,
                                                 std::string_view expected) {
  TaggedScan scan;
  std::string scratch;
  auto read_tag = [&]() -> JsonResult {
    int c = r.peek();
    if (c != '"') {
      if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
      return std::unexpected(r.invalid_type("variant identifier"));
    }
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    int idx = find_name(tags, *s);
    if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*s, tags)));
    scan.tag_index = static_cast<std::size_t>(idx);
    return {};
  };
  int c = r.peek();
  if (c == '{') {
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.bump();
    scan.inner_depth = r.remaining_depth();
    bool tag_seen = false;
    bool first = true;
    for (;;) {
      auto more = r.next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = r.parse_string(scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      if (*key == tag) {
        if (tag_seen) return std::unexpected(r.data_error(duplicate_field_message(tag)));
        tag_seen = true;
        if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
        if (auto t = read_tag(); !t) return std::unexpected(std::move(t.error()));
        continue;
      }
      std::string k(*key);
      if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
      r.peek();
      std::size_t offset = r.offset();
      if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
      scan.held.push_back({std::move(k), offset});
    }
    r.leave();
    if (auto e = r.end_map(); !e) return std::unexpected(std::move(e.error()));
    if (!tag_seen) return std::unexpected(r.data_error(missing_field_message(tag)));
    return scan;
  }
  if (c == '[') {
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.bump();
    scan.is_array = true;
    scan.inner_depth = r.remaining_depth();
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      r.bump();
      r.leave();
      return std::unexpected(r.data_error(missing_field_message(tag)));
    }
    if (auto t = read_tag(); !t) return std::unexpected(std::move(t.error()));
    for (;;) {
      more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::size_t offset = r.offset();
      if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
      scan.held.push_back({std::string(), offset});
    }
    r.leave();
    if (auto e = r.end_seq(); !e) return std::unexpected(std::move(e.error()));
    return scan;
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(expected));
}

}  // namespace internal

JsonResult JsonCodec<bool>::read(JsonReader& r, bool& out) {
  int c = r.peek();
  if (c == 't') {
    if (auto res = r.parse_ident("rue"); !res) return res;
    out = true;
    return {};
  }
  if (c == 'f') {
    if (auto res = r.parse_ident("alse"); !res) return res;
    out = false;
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("a boolean"));
}

JsonResult JsonCodec<std::string>::read(JsonReader& r, std::string& out) {
  int c = r.peek();
  if (c == '"') {
    std::string scratch;
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    out.assign(s->data(), s->size());
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("a string"));
}

JsonResult JsonCodec<SharedText>::read(JsonReader& r, SharedText& out) {
  int c = r.peek();
  if (c == '"') {
    std::string scratch;
    auto s = r.parse_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    out = SharedText(*s);
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("a string"));
}

JsonResult JsonCodec<Value>::read(JsonReader& r, Value& out) {
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

JsonResult JsonCodec<ValueMap>::read(JsonReader& r, ValueMap& out) {
  int c = r.peek();
  if (c != '{') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type("a map"));
  }
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v->as_object());
  return {};
}

}  // namespace rudivir::core
