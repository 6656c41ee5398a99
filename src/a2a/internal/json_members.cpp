/*
 * Reads JSON values as plain C++ types, giving nullopt on a mismatch so callers can word their own
 * refusal. Each reader checks the JSON kind before it converts, and a failed conversion also ends
 * in nullopt.
 */
#include "a2a/internal/json_members.h"

#include <charconv>
#include <utility>

#include "a2a/records_json.h"

namespace rudivir::a2a::internal {

std::optional<Members> members_of(const core::JsonText& value) {
  if (!value.is_object()) return std::nullopt;
  auto m = from_value<Members>(value);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::optional<std::vector<core::JsonText>> elements_of(const core::JsonText& value) {
  if (!value.is_array()) return std::nullopt;
  auto e = from_value<std::vector<core::JsonText>>(value);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::string_view kind_of(const core::JsonText& v) noexcept {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

std::optional<std::string> string_of(const core::JsonText& value) {
  if (!value.is_string()) return std::nullopt;
  auto s = from_value<std::string>(value);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<std::uint64_t> non_negative_integer(const core::JsonText& value) {
  // Held values are normalised: an integer is plain digits, a float has "." or "e".
  const std::string_view t = value.text();
  // Strings, literals, objects and negative numbers such as -3 all fail on their first character,
  // so no separate kind check is needed.
  if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // 7.5 stops at the "." and 18446744073709551616 overflows; both are refused.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

}  // namespace rudivir::a2a::internal
