/*
 * Maps letter case and classifies code points, calling ICU only where ASCII rules are not enough.
 * Both Unicode mappings test the text first: pure ASCII is shifted byte by byte, and the rest goes
 * through one shared wrapper that checks the length and turns an ICU failure into an empty
 * optional.
 */
#include "core/unicode_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace rudivir::core {
namespace {

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    // Plain char may be signed, and without the cast bytes from 0x80 up would compare as negative.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_mapped(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c >= from && c <= static_cast<char>(from + 25)) c = static_cast<char>(c - from + to);
  }
  return out;
}

template <class Map>
std::optional<std::string> icu_mapped(std::string_view text, Map map) {
  // ICU takes 32-bit lengths, and a mapping can grow the text up to fourfold.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr, status);
  // Output already written to the sink is dropped on failure, so no partly mapped text gets out.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> unicode_to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_mapped(text, 'A', 'a');
  // The named parameters are passed on as lvalues, so the status ICU sets is the one icu_mapped
  // tests.
  return icu_mapped(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::optional<std::string> unicode_to_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_mapped(text, 'a', 'A');
  return icu_mapped(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

bool is_unicode_letter_or_number(char32_t cp) noexcept {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  // The mask has a single bit set, for the code point's own category.
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string ascii_to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace rudivir::core
