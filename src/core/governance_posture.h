// The process-wide governance-required posture: when on, components that reach
// outside services must be built with governance attached unless their caller
// opts out explicitly.
//
// Resolved on every call, fail-closed: a process-wide override (set / cleared
// here, shared by every binding) wins; otherwise RUDIVIR_GOVERNANCE_REQUIRED
// decides: unset or blank is off, 1/true/yes/on is on, 0/false/no/off is off, and
// anything unreadable or unrecognised is on, with a warning once per process.
#pragma once

#include <string_view>

namespace rudivir::core {

inline constexpr std::string_view kGovernanceRequiredEnv = "RUDIVIR_GOVERNANCE_REQUIRED";

// Forces the posture on or off for the rest of the process (until cleared). Forcing
// it off masks an operator's environment setting.
void set_governance_required(bool required) noexcept;
// Lets the environment variable decide again.
void clear_governance_required_override() noexcept;
bool is_governance_required();

// The text of the environment variable `variable` as a flag (trimmed of Unicode white
// space, ASCII letters lower-cased); an unrecognised text is true and warns once per
// process, naming the variable and its posture (the name without "RUDIVIR_", lower-cased).
bool parse_env_flag(std::string_view variable, std::string_view text);

// Called where a component was built with an explicit opt-out: while the posture is
// on, warns once per site name per process that governance is bypassed there.
void warn_governance_opt_out(bool opted_out, std::string_view site);

// Logs the text at WARN (target rudivir_core::governance_posture, field env: the
// variable concerned) and writes "WARNING: <text>" to standard error whatever the
// logging configuration.
void emit_governance_warning(std::string_view text, std::string_view variable = kGovernanceRequiredEnv);

}  // namespace rudivir::core
