// Working on the top-level members of a JSON object held as JsonText without parsing
// its values: read one member's text, add or replace members. The values keep their
// exact text (integers over the whole 64-bit ranges included).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace rudivir::mcp {

// The members in key order, each value as its text (views into `object`); nothing when
// `object` is not an object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> object_members(const core::JsonText& object);

// The same over any JSON text (views into `object_text`); nothing when it is not one object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> object_members(std::string_view object_text);

// The text of one member, if `object` is an object holding it.
std::optional<core::JsonText> member_text(const core::JsonText& object, std::string_view key);
// The same over any JSON object text: the member's value, normalised.
std::optional<core::JsonText> member_text(std::string_view object_text, std::string_view key);

// `object` with the given members set: replacing members of the same name, or only where
// absent when `replace` is false. A value that is not an object is returned unchanged.
core::JsonText with_members(const core::JsonText& object,
                            std::span<const std::pair<std::string_view, core::JsonText>> members, bool replace);

}  // namespace rudivir::mcp
