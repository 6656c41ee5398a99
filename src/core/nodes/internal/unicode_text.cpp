/*
 * Gives the text nodes case mapping that reports an absent result as an execution error, and a
 * character step built on utf8::decode.
 */
#include "core/nodes/internal/unicode_text.h"

#include "core/unicode_case.h"

#include "utf8/utf8.h"

namespace rudivir::core::nodes::internal {
namespace {

std::expected<std::string, NodeError> mapped_or_error(std::optional<std::string> mapped) {
  if (!mapped) return std::unexpected(NodeError::execution_failed("case mapping failed: text too long"));
  return std::move(*mapped);
}

}  // namespace

std::expected<std::string, NodeError> to_upper(std::string_view text) {
  return mapped_or_error(unicode_to_upper(text));
}

std::expected<std::string, NodeError> to_lower(std::string_view text) {
  return mapped_or_error(unicode_to_lower(text));
}

std::size_t char_length(std::string_view text, std::size_t i) noexcept {
  char32_t cp = 0;
  const std::size_t n = utf8::decode(text, i, cp);
  // A decoded length of 0 becomes 1, so a loop that adds the result to i moves forward.
  return n == 0 ? 1 : n;
}

}  // namespace rudivir::core::nodes::internal
