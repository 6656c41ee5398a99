// Member and element access on parsed JSON values, for the checks that look at a
// caller's input before the lenient readers do.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace rudivir::a2a::internal {

using Members = std::map<std::string, core::JsonText, std::less<>>;

// The members of an object value, or nothing for any other value.
std::optional<Members> members_of(const core::JsonText& value);
// The elements of an array value, or nothing for any other value.
std::optional<std::vector<core::JsonText>> elements_of(const core::JsonText& value);
// "null", "boolean", "number", "string", "array" or "object".
std::string_view kind_of(const core::JsonText& value) noexcept;

inline const core::JsonText* find(const Members& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The text of a string value; nothing for any other value.
std::optional<std::string> string_of(const core::JsonText& value);
// The value of an integer of at least 0; nothing for any other value.
std::optional<std::uint64_t> non_negative_integer(const core::JsonText& value);

}  // namespace rudivir::a2a::internal
