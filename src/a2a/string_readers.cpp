/*
 * Reads JSON strings from a reader and hands them back as owned text. The member and nullable
 * forms deal with the colon or null first, then share the plain string reader; errors pass through
 * unchanged.
 */
#include "a2a/string_readers.h"

#include <utility>

namespace rudivir::a2a {

std::expected<std::string, core::JsonError> json_deserialize_string(core::JsonReader& r) {
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
  if (c != '"') return std::unexpected(r.invalid_type("a string"));
  std::string scratch;
  auto text = r.parse_string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  // Copied into an owned string while scratch is still alive.
  return std::string(*text);
}

std::expected<std::string, core::JsonError> json_deserialize_member_string(core::JsonReader& r) {
  if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  return json_deserialize_string(r);
}

std::expected<std::optional<std::string>, core::JsonError> json_deserialize_nullable_string(core::JsonReader& r) {
  const int c = r.peek();
  // A leading 'n' commits to null: "nil" is an error, not retried as a string.
  if (c == 'n') {
    if (auto rest = r.parse_ident("ull"); !rest) return std::unexpected(std::move(rest.error()));
    return std::nullopt;
  }
  auto text = json_deserialize_string(r);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

}  // namespace rudivir::a2a
