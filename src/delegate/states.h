// The delegate runtime's unit enumerations, each written as a bare JSON string of
// its variant name and read from that string or from {"Name": null}:
// LifecycleState (a delegate's strictly linear lifecycle), RoleLifecycleState,
// IntentSource. PostureLevel is the delegate runtime's posture scale, shared with
// the governance layer's records (zelk/posture.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/record.h"
#include "zelk/posture.h"

namespace rudivir::delegate {

using zelk::PostureLevel;

enum class LifecycleState : std::uint8_t { Proposed, Instantiated, PostureGraded, Active, Retired, Archived };
enum class RoleLifecycleState : std::uint8_t { Draft, Active, Suspended, Retired };
enum class IntentSource : std::uint8_t { Human, Agent, System };

// The one legal successor of a lifecycle state (none after Archived).
constexpr std::optional<LifecycleState> legal_next(LifecycleState s) noexcept {
  if (s == LifecycleState::Archived) return std::nullopt;
  return static_cast<LifecycleState>(static_cast<std::uint8_t>(s) + 1);
}

}  // namespace rudivir::delegate

template <>
struct rudivir::core::EnumTraits<rudivir::delegate::LifecycleState> {
  using E = rudivir::delegate::LifecycleState;
  static constexpr std::string_view name = "LifecycleState";
  static constexpr std::array variants{
      std::pair{E::Proposed, std::string_view("Proposed")},
      std::pair{E::Instantiated, std::string_view("Instantiated")},
      std::pair{E::PostureGraded, std::string_view("PostureGraded")},
      std::pair{E::Active, std::string_view("Active")},
      std::pair{E::Retired, std::string_view("Retired")},
      std::pair{E::Archived, std::string_view("Archived")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::delegate::RoleLifecycleState> {
  using E = rudivir::delegate::RoleLifecycleState;
  static constexpr std::string_view name = "RoleLifecycleState";
  static constexpr std::array variants{
      std::pair{E::Draft, std::string_view("Draft")}, std::pair{E::Active, std::string_view("Active")},
      std::pair{E::Suspended, std::string_view("Suspended")}, std::pair{E::Retired, std::string_view("Retired")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::delegate::IntentSource> {
  using E = rudivir::delegate::IntentSource;
  static constexpr std::string_view name = "IntentSource";
  static constexpr std::array variants{std::pair{E::Human, std::string_view("Human")},
                                       std::pair{E::Agent, std::string_view("Agent")},
                                       std::pair{E::System, std::string_view("System")}};
};
