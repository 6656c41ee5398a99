// Externally tagged variants that carry data, {"<name>": value}, for codecs that
// read such a value by hand: open the object up to its value, read the value,
// close the object.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/record.h"

namespace rudivir::core {

// Consumes '{', the one key (which must be among `names`) and its colon, and
// returns the key's index, the reader left at the value. An empty object is
// "invalid value: map, expected map with a single key"; anything but an object
// an invalid type naming `expected`.
inline std::expected<std::size_t, JsonError> open_tagged_variant(JsonReader& r, std::span<const std::string_view> names,
                                                                 std::string_view expected) {
  const int c = r.peek();
  if (c != '{') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(expected));
  }
  if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
  r.bump();
  bool first = true;
  auto more = r.next_key(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(r.data_error("invalid value: map, expected map with a single key"));
  std::string scratch;
  auto key = r.parse_string(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  const int index = internal::find_name(names, *key);
  if (index < 0) return std::unexpected(r.data_error(unknown_variant_message(*key, names)));
  if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  return static_cast<std::size_t>(index);
}

// After the value: the object ends here.
inline JsonResult close_tagged_variant(JsonReader& r) {
  r.leave();
  return r.end_map();
}

}  // namespace rudivir::core
