#include "core/nodes/internal/unicode_text.h"

#include <unicode/uchar.h>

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

bool is_white_space(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

std::size_t char_length(std::string_view text, std::size_t i) noexcept {
  char32_t cp = 0;
  const std::size_t n = utf8::decode(text, i, cp);
  return n == 0 ? 1 : n;
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    if (n == 0 || !is_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
  // Walk forwards, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    const std::size_t len = n == 0 ? 1 : n;
    i += len;
    if (n == 0 || !is_white_space(cp)) end = i;
  }
  return text.substr(0, end);
}

}  // namespace rudivir::core::nodes::internal
