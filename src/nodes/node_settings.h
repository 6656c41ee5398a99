// Settings several node families read the same way: the first-hop permission for
// internal destinations under the process-wide egress posture, the check of an
// outbound URL against it, the opt-out of AI nodes from the governance posture, and
// the text form of "string or scalar" values.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes {

inline constexpr std::string_view kEgressRefusePrivateEnv = "RUDIVIR_EGRESS_REFUSE_PRIVATE";
inline constexpr std::string_view kAllowPrivateTargets = "allow_private_targets";
inline constexpr std::string_view kUngoverned = "ungoverned";

// The posture read from the environment now (never cached): unset, not UTF-8, blank or
// a false word is off; a true word or anything unrecognised is on.
bool egress_refuses_private();

// The `allow_private_targets` parameter that nodes resolving the permission add to their
// own input list (not to their metadata).
core::ParamDef allow_private_targets_param();

// Absent: the negation of the posture. A Bool: true when the posture is off, the Bool
// when it is on. Anything else (Null included) is refused whatever the posture.
std::expected<bool, core::NodeError> read_allow_private_targets(bool posture_refuses_private,
                                                                const core::ValueMap& config);

// The URL must be an absolute http(s) URL with a host; without the permission its host
// must not be an internal address or local-only name (no name is resolved).
std::expected<void, core::NodeError> validate_egress_url(std::string_view url, std::string_view name,
                                                         bool allow_private_targets);

// Absent key: nothing; a Bool: it; anything else: InvalidInput.
std::expected<std::optional<bool>, core::NodeError> read_ungoverned_flag(const core::ValueMap& config);

// Bool, Integer, Float (plain decimal, no exponent) and String as text; other kinds are
// refused with their debug text.
std::expected<std::string, core::NodeError> value_to_config_string(const core::Value& value,
                                                                   std::string_view name);

}  // namespace rudivir::nodes
