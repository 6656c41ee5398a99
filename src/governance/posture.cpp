/*
 * Translates between the numeric posture levels 1 to 5 and their texts; reading by name goes
 * through a level table that runs parallel to kPostureNames.
 */
#include "governance/posture.h"

namespace rudivir::governance {

namespace {
// The level of each entry of kPostureNames.
constexpr std::array<unsigned char, 14> kNameLevels{1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 5};
}  // namespace

std::string_view posture_text(unsigned numeric_level) noexcept {
  switch (numeric_level) {
    case 1: return "pseudo_agent";
    case 2: return "supervised";
    case 3: return "shared_planning";
    case 4: return "continuous_insight";
    case 5: return "delegated";
  }
  // A number outside 1 to 5, such as 0, gives an empty view.
  return {};
}

std::string_view posture_debug_name(unsigned numeric_level) noexcept {
  switch (numeric_level) {
    case 1: return "PseudoAgent";
    case 2: return "Supervised";
    case 3: return "SharedPlanning";
    case 4: return "ContinuousInsight";
    case 5: return "Delegated";
  }
  return {};
}

// The index of the match picks the level: "tool" is entry 5, and kNameLevels[5] is 2, Supervised.
// The two arrays must therefore change together.
std::optional<unsigned> posture_level_of_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPostureNames.size(); ++i)
    if (kPostureNames[i] == name) return kNameLevels[i];
  return std::nullopt;
}

namespace internal {

std::expected<unsigned, core::JsonError> read_posture(core::JsonReader& r) {
  auto index = core::internal::read_variant_index(r, kPostureNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return kNameLevels[*index];
}

}  // namespace internal
}  // namespace rudivir::governance
