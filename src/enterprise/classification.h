// Small enumerations of the enterprise context with their fixed display texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace rudivir::enterprise {

// Numeric levels 1 to 4 in this order.
enum class SecurityClassification : std::uint8_t { Public = 1, Internal = 2, Confidential = 3, Restricted = 4 };

// "public", "internal", "confidential", "restricted".
constexpr std::string_view security_classification_name(SecurityClassification c) noexcept {
  // There is no default label, so a compiler can warn when a new level has no text here.
  switch (c) {
    case SecurityClassification::Public: return "public";
    case SecurityClassification::Internal: return "internal";
    case SecurityClassification::Confidential: return "confidential";
    case SecurityClassification::Restricted: return "restricted";
  }
  // Reached only by a value cast from outside the enum: 0 or 5 matches no case and gives "public".
  return "public";
}

// The values run from 0 to 5 in this order, unlike the levels above, which start at 1; an
// enumerator inserted in the middle renumbers those after it.
enum class HumanCompetency : std::uint8_t {
  EthicalJudgment,
  RelationshipCapital,
  ContextualWisdom,
  CreativeSynthesis,
  EmotionalIntelligence,
  CulturalNavigation,
};

constexpr std::string_view human_competency_name(HumanCompetency c) noexcept {
  switch (c) {
    case HumanCompetency::EthicalJudgment: return "ethical_judgment";
    case HumanCompetency::RelationshipCapital: return "relationship_capital";
    case HumanCompetency::ContextualWisdom: return "contextual_wisdom";
    case HumanCompetency::CreativeSynthesis: return "creative_synthesis";
    case HumanCompetency::EmotionalIntelligence: return "emotional_intelligence";
    case HumanCompetency::CulturalNavigation: return "cultural_navigation";
  }
  // The fallback for a value outside the enum, such as 6, is the text of the first enumerator.
  return "ethical_judgment";
}

}  // namespace rudivir::enterprise
