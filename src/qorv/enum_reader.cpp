/*
 * Turns an enum name in JSON into its index in a list of names that the caller supplies. A name is
 * accepted as a bare string or as the single key of a map whose value is null. One entry point
 * works on an already parsed value, the other pulls tokens straight from a reader, and both
 * resolve names through the same lookup, so an unknown name gets the same message text. The index
 * has meaning only against the list passed in, so the caller must keep that list in step with its
 * enum.
 */
#include "qorv/enum_reader.h"

#include <string>
#include <utility>

#include "core/debug_text.h"

namespace rudivir::qorv {
namespace {

core::JsonError data_error(std::string message) {
  return core::JsonError{core::JsonErrorCategory::Data, std::move(message), 0, 0};
}

// What an error says it found, in the reader's wording.
std::string describe(const core::Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Null: return "null";
    case core::ValueKind::Bool: return value.bool_unchecked() ? "boolean `true`" : "boolean `false`";
    case core::ValueKind::Integer: {
      // Wrapped as a JsonNumber so that describe_number supplies the wording; the unchecked getter
      // is valid because the case has fixed the kind.
      core::JsonNumber n;
      n.kind = core::JsonNumber::Kind::I64;
      n.i = value.integer_unchecked();
      return core::describe_number(n);
    }
    case core::ValueKind::Float: {
      core::JsonNumber n;
      n.kind = core::JsonNumber::Kind::F64;
      n.f = value.float_unchecked();
      return core::describe_number(n);
    }
    case core::ValueKind::String: {
      std::string found = "string ";
      core::append_debug_str(found, value.string_unchecked().view());
      return found;
    }
    // Bytes have no wording of their own and are reported like an array.
    case core::ValueKind::Bytes:
    case core::ValueKind::Array: return "sequence";
    case core::ValueKind::Object: return "map";
  }
  return "map";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return message;
}

// Compares exact bytes from the front, so case matters and the first of two equal names wins: "B"
// in {"A", "B"} gives 1.
std::expected<std::size_t, std::string> lookup(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(core::unknown_variant_message(name, names));
}

}  // namespace

std::expected<std::size_t, core::JsonError> read_enum_index(const core::Value& value,
                                                            std::span<const std::string_view> names) {
  if (auto text = value.as_str()) {
    auto index = lookup(*text, names);
    if (!index) return std::unexpected(data_error(std::move(index.error())));
    return *index;
  }
  if (const core::ValueMap* map = value.as_object()) {
    // Rejects empty maps as well as larger ones, which makes the begin() below valid.
    if (map->size() != 1) return std::unexpected(data_error(core::invalid_value_message("map", "map with a single key")));
    const auto& [key, member] = *map->begin();
    auto index = lookup(key.view(), names);
    if (!index) return std::unexpected(data_error(std::move(index.error())));
    // Checked after the name, so an unknown key is reported first. With a known key, {"A": true}
    // fails with "invalid type: boolean `true`, expected unit".
    if (!member.is_null()) return std::unexpected(data_error(invalid_type(describe(member), "unit")));
    return *index;
  }
  return std::unexpected(data_error(invalid_type(describe(value), "string or map")));
}

std::expected<std::size_t, core::JsonError> read_enum_index(core::JsonReader& reader,
                                                            std::span<const std::string_view> names) {
  using core::JsonSyntax;
  // Declared outside the lambda so that it outlives the parsed text, which may point into it.
  std::string scratch;
  auto read_name = [&]() -> std::expected<std::size_t, core::JsonError> {
    auto text = reader.parse_string(scratch);
    if (!text) return std::unexpected(std::move(text.error()));
    auto index = lookup(*text, names);
    if (!index) return std::unexpected(reader.data_error(std::move(index.error())));
    return *index;
  };

  // Runs before any token is taken here, so its error wins over those below.
  if (auto shape = core::internal::value_enum_shape_error(reader)) return std::unexpected(std::move(*shape));
  const int first = reader.peek();
  if (first == '"') return read_name();
  // A negative peek means the input has ended; testing it before the brace keeps truncated input
  // apart from a wrong character.
  if (first < 0) return std::unexpected(reader.peek_error(JsonSyntax::EofWhileParsingValue));
  if (first != '{') return std::unexpected(reader.peek_error(JsonSyntax::ExpectedSomeValue));

  // {"Name": null}
  if (auto entered = reader.enter(); !entered) return std::unexpected(std::move(entered.error()));
  reader.bump();
  const int key = reader.peek();
  if (key != '"') {
    if (key < 0) return std::unexpected(reader.peek_error(JsonSyntax::EofWhileParsingObject));
    // An empty map gets its own error, distinct from that for a key that is not a string.
    if (key == '}') return std::unexpected(reader.peek_error(JsonSyntax::ExpectedSomeValue));
    return std::unexpected(reader.peek_error(JsonSyntax::KeyMustBeAString));
  }
  auto index = read_name();
  if (!index) return index;
  if (auto colon = reader.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  auto is_null = core::internal::read_null(reader);
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (!*is_null) return std::unexpected(reader.invalid_type("unit"));
  const int close = reader.peek();
  // Just one member is allowed: {"A":null} ends here, while a comma after the null falls through
  // to the last error.
  if (close == '}') {
    reader.bump();
    // Balances the enter() made before the opening brace was consumed.
    reader.leave();
    return index;
  }
  if (close < 0) return std::unexpected(reader.peek_error(JsonSyntax::EofWhileParsingObject));
  return std::unexpected(reader.peek_error(JsonSyntax::ExpectedSomeValue));
}

}  // namespace rudivir::qorv
