// The words the node library uses for a value's kind in its error texts: the phrase
// form ("a boolean", "an integer") and the bare word form ("boolean", "integer").
#pragma once

#include <string_view>

#include "core/value.h"

namespace rudivir::nodes {

// Null "null", Bool "a boolean", Integer "an integer", Float "a float", String "a string",
// Bytes "bytes", Array "an array", Object "an object".
std::string_view kind_phrase(core::ValueKind kind) noexcept;
// Null "null", Bool "boolean", Integer "integer", Float "float", String "string",
// Bytes "bytes", Array "array", Object "object".
std::string_view kind_word(core::ValueKind kind) noexcept;

}  // namespace rudivir::nodes
