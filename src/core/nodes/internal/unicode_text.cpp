#include "core/nodes/internal/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "utf8/utf8.h"

namespace rudivir::core::nodes::internal {
namespace {

template <class Map>
std::expected<std::string, NodeError> map_case(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
      status);
  if (U_FAILURE(status)) {
    return std::unexpected(NodeError::execution_failed(
        std::string("case mapping failed: ") + u_errorName(status)));
  }
  return out;
}

}  // namespace

std::expected<std::string, NodeError> to_upper(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::unexpected(NodeError::execution_failed("case mapping failed: text too long"));
  }
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

std::expected<std::string, NodeError> to_lower(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::unexpected(NodeError::execution_failed("case mapping failed: text too long"));
  }
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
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
