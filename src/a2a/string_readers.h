// Readers of one text member from JSON text, for the hand-written peer-answer
// readers: each failure carries its position in the text.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/json_reader.h"

namespace rudivir::a2a {

// One JSON string at the reader's position (white space skipped): "EOF while
// parsing a value" at the end, "invalid type: ..., expected a string" otherwise.
std::expected<std::string, core::JsonError> json_deserialize_string(core::JsonReader& r);

// After a member's key: the ":" ("EOF while parsing an object" / "expected `:`"),
// then one JSON string; null is refused.
std::expected<std::string, core::JsonError> json_deserialize_member_string(core::JsonReader& r);

// One optional text: null gives none, anything else must be a JSON string.
std::expected<std::optional<std::string>, core::JsonError> json_deserialize_nullable_string(core::JsonReader& r);

}  // namespace rudivir::a2a
