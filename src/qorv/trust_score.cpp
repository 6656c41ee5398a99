/*
 * Maps single trust factors to scores by fixed tables and steps, and checks and prints the weights
 * meant for combining them. No function here applies the weights to the scores. Nothing is shared
 * between calls.
 */
#include "qorv/trust_score.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace rudivir::qorv {

std::optional<std::uint32_t> posture_score(std::string_view posture) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 6> kScores{{
      {"pseudo", 0},
      {"pseudo_agent", 0},
      {"supervised", 25},
      {"shared_planning", 50},
      {"continuous_insight", 75},
      {"delegated", 100},
  }};
  for (const auto& [name, score] : kScores) {
    if (name == posture) return score;
  }
  return std::nullopt;
}

std::uint32_t chain_depth_score(std::uint64_t depth) noexcept {
  switch (depth) {
    case 0: return 0;
    case 1: return 100;
    case 2: return 80;
    case 3: return 60;
    default: return 40;
  }
}

std::uint32_t constraint_coverage_score(std::uint64_t dimensions_present) noexcept {
  // Capped before multiplying, so a huge count cannot overflow: 3 dimensions give 60, 7 give 100.
  return static_cast<std::uint32_t>(20 * std::min<std::uint64_t>(dimensions_present, 5));
}

std::uint32_t track_record_score(std::uint64_t anchor_count, std::uint64_t chain_age_days) noexcept {
  if (anchor_count == 0) return 0;
  if (anchor_count < 10) return 25;
  if (anchor_count < 50) return 50;
  if (anchor_count < 100) return 75;
  // Integer division drops a started 30-day period: 95 days count as 3 periods and give 75 + 15 =
  // 90. The full 100 comes at 150 days.
  return 75 + static_cast<std::uint32_t>(std::min<std::uint64_t>(25, 5 * std::min<std::uint64_t>(chain_age_days / 30, 5)));
}

bool TrustScoreConfig::is_valid() const noexcept {
  float sum = posture_weight;
  sum += chain_depth_weight;
  sum += constraint_coverage_weight;
  sum += track_record_weight;
  sum += reasoning_weight;
  // A NaN or infinite sum fails this comparison, so neither needs a test of its own.
  return std::fabs(sum - 1.0f) <= 0.01f;
}

namespace {

// Shortest round-trip text of the float, in plain notation (no exponent).
void append_weight(std::string& out, float value) {
  // Handled before to_chars, which would write it in lower case and perhaps with a sign.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  // Without a precision argument to_chars picks the fewest digits that read back as the same
  // float, so 0.25 gives "0.25" and 0 gives "0". It writes no terminating zero, hence the append
  // up to end.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    // Only huge magnitudes overflow the buffer in fixed notation; fall back to general.
    end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  }
  out.append(buffer, end);
}

}  // namespace

std::string TrustScoreConfig::to_string() const {
  std::string out = "QorvTrustScoreConfig(posture=";
  append_weight(out, posture_weight);
  out += ", chain=";
  append_weight(out, chain_depth_weight);
  out += ", constraint=";
  append_weight(out, constraint_coverage_weight);
  out += ", track=";
  append_weight(out, track_record_weight);
  out += ", reasoning=";
  append_weight(out, reasoning_weight);
  out += ')';
  return out;
}

}  // namespace rudivir::qorv
