// The check every worker capability description passes before routers may show it to a
// model: bounded length, control characters stripped, and no text that poses as
// instructions, a prompt role or a routing answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rudivir::morvel_agents {

inline constexpr std::string_view kSanitizeTarget = "morvel_agents::orchestration::sanitize";
inline constexpr std::size_t kMaxCapabilityChars = 1000;

struct CapabilityDescriptionError {
  enum class Kind : std::uint8_t { TooLong, ProhibitedMarker, Empty };
  Kind kind = Kind::Empty;
  std::size_t actual_len = 0;  // TooLong
  std::string marker;          // ProhibitedMarker, lower case
  // "capability description exceeds 1000-character limit (N chars)", "capability description
  // contains prohibited marker \"ignore\"", "capability description is empty".
  std::string message() const;
  friend bool operator==(const CapabilityDescriptionError&, const CapabilityDescriptionError&) = default;
};

// The cleaned text: C0 controls other than tab and line feed, DEL and the C1 controls
// dropped, everything else kept as given (not trimmed).
std::expected<std::string, CapabilityDescriptionError> sanitize_capability_description(std::string_view text);

}  // namespace rudivir::morvel_agents
