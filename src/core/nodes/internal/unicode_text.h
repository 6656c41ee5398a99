// Unicode helpers of the text nodes: full case mapping (ICU, root locale) and stepping
// through UTF-8 text by characters. A byte that does
// not start a well-formed sequence counts as one character of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/node.h"

namespace rudivir::core::nodes::internal {

// Full mappings: sharp s upper-cases to SS; capital sigma lower-cases to final sigma at
// the end of a word.
std::expected<std::string, NodeError> to_upper(std::string_view text);
std::expected<std::string, NodeError> to_lower(std::string_view text);

// The byte length of the character at text[i] (1 for an ill-formed byte).
std::size_t char_length(std::string_view text, std::size_t i) noexcept;

}  // namespace rudivir::core::nodes::internal
