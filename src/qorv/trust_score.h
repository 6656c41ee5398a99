// Single-factor trust scores from 0 to 100 (posture, delegation-chain depth, constraint
// coverage, track record of audit anchors) and the weights a combined score would use.
// Pure functions: the result depends on the arguments alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::qorv {

// "pseudo" and "pseudo_agent" 0, "supervised" 25, "shared_planning" 50,
// "continuous_insight" 75, "delegated" 100; nothing for any other text (exact match).
std::optional<std::uint32_t> posture_score(std::string_view posture) noexcept;
// 0 for depth 0 (no chain), 100 for a direct grant, then 20 less per level down to 40.
std::uint32_t chain_depth_score(std::uint64_t depth) noexcept;
// 20 per dimension present, at most five.
std::uint32_t constraint_coverage_score(std::uint64_t dimensions_present) noexcept;
// By anchor count; from 100 anchors on, 5 more per 30 days of chain age, up to 100.
std::uint32_t track_record_score(std::uint64_t anchor_count, std::uint64_t chain_age_days) noexcept;

// The weights of the four factors and of reasoning, as 32-bit floats.
struct TrustScoreConfig {
  float posture_weight = 0.25f;
  float chain_depth_weight = 0.25f;
  float constraint_coverage_weight = 0.25f;
  float track_record_weight = 0.25f;
  float reasoning_weight = 0.0f;

  // The weights added left to right in float arithmetic lie within 0.01 of one (NaN
  // never does).
  bool is_valid() const noexcept;
  // "QorvTrustScoreConfig(posture=0.25, chain=0.25, constraint=0.25, track=0.25,
  // reasoning=0)": each weight in the shortest text that reads back as the same float.
  std::string to_string() const;
};

}  // namespace rudivir::qorv
