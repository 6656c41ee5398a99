// Posture levels: how much autonomy an agent has, from PseudoAgent (acts only as
// directed) to Delegated (full delegation). Two distinct types share the five
// levels, their numbers (1 to 5) and their texts: TrustPostureLevel, the
// governance engine's, and PostureLevel, the delegate runtime's (also an
// envelope's posture ceiling). Both order from most restrictive to most
// permissive, so `a < b` means a is the tighter posture.
//
// Written as "pseudo_agent", "supervised", "shared_planning", "continuous_insight",
// "delegated"; read also as "PseudoAgent", "pseudo", "Supervised", "tool",
// "SharedPlanning", "ContinuousInsight", "autonomous", "Delegated", "delegating"
// (exact case). The debug form is the level name (PseudoAgent ... Delegated).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/record.h"

namespace rudivir::governance {

enum class TrustPostureLevel : std::uint8_t {
  PseudoAgent = 1,
  Supervised = 2,
  SharedPlanning = 3,
  ContinuousInsight = 4,
  Delegated = 5,
};

enum class PostureLevel : std::uint8_t {
  PseudoAgent = 1,
  Supervised = 2,
  SharedPlanning = 3,
  ContinuousInsight = 4,
  Delegated = 5,
};

template <class P>
concept PostureEnum = std::same_as<P, TrustPostureLevel> || std::same_as<P, PostureLevel>;

inline constexpr std::array<TrustPostureLevel, 5> kTrustPostureLevels{
    TrustPostureLevel::PseudoAgent, TrustPostureLevel::Supervised, TrustPostureLevel::SharedPlanning,
    TrustPostureLevel::ContinuousInsight, TrustPostureLevel::Delegated};
inline constexpr std::array<PostureLevel, 5> kPostureLevels{PostureLevel::PseudoAgent, PostureLevel::Supervised,
                                                            PostureLevel::SharedPlanning,
                                                            PostureLevel::ContinuousInsight, PostureLevel::Delegated};

// 1 (PseudoAgent) to 5 (Delegated).
template <PostureEnum P>
constexpr unsigned numeric_level(P p) noexcept {
  return static_cast<unsigned>(p);
}

// "pseudo_agent" ... "delegated".
std::string_view posture_text(unsigned numeric_level) noexcept;
// "PseudoAgent" ... "Delegated".
std::string_view posture_debug_name(unsigned numeric_level) noexcept;
template <PostureEnum P>
std::string_view posture_text(P p) noexcept {
  return posture_text(numeric_level(p));
}
template <PostureEnum P>
std::string_view posture_debug_name(P p) noexcept {
  return posture_debug_name(numeric_level(p));
}

// The fourteen accepted names, grouped by level, in the order of the
// "unknown variant" list.
inline constexpr std::array<std::string_view, 14> kPostureNames{
    "PseudoAgent",       "pseudo",     "pseudo_agent",       "Supervised", "supervised",
    "tool",              "SharedPlanning", "shared_planning", "ContinuousInsight", "autonomous",
    "continuous_insight", "Delegated",  "delegated",          "delegating"};

// The level (1 to 5) of an accepted name, compared exactly.
std::optional<unsigned> posture_level_of_name(std::string_view name) noexcept;

template <PostureEnum P>
std::optional<P> parse_posture(std::string_view name) noexcept {
  auto level = posture_level_of_name(name);
  if (!level) return std::nullopt;
  return static_cast<P>(*level);
}

namespace internal {
// Reads a JSON string (or {"name": null}) holding an accepted name.
std::expected<unsigned, core::JsonError> read_posture(core::JsonReader& r);
}  // namespace internal

}  // namespace rudivir::governance

namespace rudivir::core {

template <governance::PostureEnum P>
struct JsonCodec<P> {
  static JsonResult read(JsonReader& r, P& out) {
    auto level = governance::internal::read_posture(r);
    if (!level) return std::unexpected(std::move(level.error()));
    out = static_cast<P>(*level);
    return {};
  }
  static void write(JsonWriter& w, P v) { w.string(governance::posture_text(v)); }
};

}  // namespace rudivir::core
