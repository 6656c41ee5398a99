// Unicode helpers of the text nodes: full case mapping (ICU, root locale), the
// White_Space property, and stepping through UTF-8 text by characters. A byte that does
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

bool is_white_space(char32_t cp) noexcept;

// The byte length of the character at text[i] (1 for an ill-formed byte).
std::size_t char_length(std::string_view text, std::size_t i) noexcept;

std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

}  // namespace rudivir::core::nodes::internal
