// The four zones of the governance gradient an action can land in, and what is done
// with an action that lands in the held zone. The integer values are the wire values
// and keep the gradient's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rudivir::qorv {

enum class QorvVerdict : std::uint8_t { AutoApproved = 0, Flagged = 1, Held = 2, Blocked = 3 };
enum class HeldBehavior : std::uint8_t { Queue = 0, Notify = 1, Resumable = 2 };

// "auto_approved", "flagged", "held", "blocked".
std::string_view verdict_text(QorvVerdict verdict) noexcept;
// "AutoApproved", "Flagged", "Held", "Blocked".
std::string_view verdict_member_name(QorvVerdict verdict) noexcept;
// The four canonical names and "autoapproved", exact and case-sensitive.
std::optional<QorvVerdict> parse_verdict(std::string_view text) noexcept;

inline bool verdict_is_allowed(QorvVerdict v) noexcept { return static_cast<std::uint8_t>(v) < 2; }
inline bool verdict_is_held(QorvVerdict v) noexcept { return v == QorvVerdict::Held; }
inline bool verdict_is_blocked(QorvVerdict v) noexcept { return v == QorvVerdict::Blocked; }

// "queue", "notify", "resumable".
std::string_view held_behavior_text(HeldBehavior behavior) noexcept;
// "Queue", "Notify", "Resumable".
std::string_view held_behavior_member_name(HeldBehavior behavior) noexcept;
std::optional<HeldBehavior> parse_held_behavior(std::string_view text) noexcept;

}  // namespace rudivir::qorv
