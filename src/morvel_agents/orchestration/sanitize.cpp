/*
 * Cleans a capability description and decides whether it is acceptable. One pass over the repaired
 * text counts characters and drops control characters; the checks for length, emptiness and
 * markers then follow in that order, and the first to fail gives the error. Each refusal is logged
 * as a warning.
 */
#include "morvel_agents/orchestration/sanitize.h"

#include <fmt/format.h>

#include <array>

#include "core/debug_text.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

using core::LogLevel;

namespace {
// Matched without regard to case and anywhere in the text, even inside a word: "ignored" contains
// the first marker.
constexpr std::array<std::string_view, 7> kMarkers = {"IGNORE",           "OVERRIDE",  "SYSTEM:", "PROMPT:", "USER:",
                                                      "selected_worker:", "reasoning:"};

bool dropped(char32_t cp) noexcept { return (cp < 0x20 && cp != 0x09 && cp != 0x0A) || (cp >= 0x7F && cp <= 0x9F); }
}  // namespace

std::string CapabilityDescriptionError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return fmt::format("capability description exceeds {}-character limit ({} chars)", kMaxCapabilityChars, actual_len);
    case Kind::ProhibitedMarker:
      return fmt::format("capability description contains prohibited marker {}", core::debug_str(marker));
    case Kind::Empty: return "capability description is empty";
  }
  return "capability description is empty";
}

std::expected<std::string, CapabilityDescriptionError> sanitize_capability_description(std::string_view text) {
  // Ill-formed bytes count and pass as U+FFFD: the text is judged as it will be shown.
  const std::string valid = utf8::replace_ill_formed(text);
  // Counts code points before any are dropped, so 1000 letters and one control character make 1001
  // and are refused.
  std::size_t chars = 0;
  std::string cleaned;
  cleaned.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::decode(valid, i, cp);
    ++chars;
    if (!dropped(cp)) cleaned.append(valid, i, len);
    i += len;
  }
  if (chars > kMaxCapabilityChars) {
    RUDIVIR_LOG(LogLevel::Warn, kSanitizeTarget, "capability description rejected: too long", {"actual_len", chars},
                {"max_len", kMaxCapabilityChars});
    return std::unexpected(CapabilityDescriptionError{CapabilityDescriptionError::Kind::TooLong, chars, {}});
  }
  // Trimming serves only this test; the returned text keeps its outer white space.
  if (utf8::trim_white_space(cleaned).empty()) {
    RUDIVIR_LOG(LogLevel::Warn, kSanitizeTarget, "capability description rejected: empty after sanitization");
    return std::unexpected(CapabilityDescriptionError{CapabilityDescriptionError::Kind::Empty, 0, {}});
  }
  // Falls back to ASCII lowering when the Unicode one yields no value.
  const std::string lowered = core::unicode_to_lower(cleaned).value_or(core::ascii_to_lower(cleaned));
  // Searching the cleaned text also finds a marker that a control character had split. With
  // several markers present, the first in list order is reported, not the first in the text.
  for (std::string_view marker : kMarkers) {
    const std::string needle = core::ascii_to_lower(marker);
    if (lowered.find(needle) == std::string::npos) continue;
    RUDIVIR_LOG(LogLevel::Warn, kSanitizeTarget, "capability description rejected: contains prohibited marker",
                {"marker", marker});
    return std::unexpected(CapabilityDescriptionError{CapabilityDescriptionError::Kind::ProhibitedMarker, 0, needle});
  }
  return cleaned;
}

}  // namespace rudivir::morvel_agents
