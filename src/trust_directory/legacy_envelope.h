// Constraint envelopes from legacy constraint strings: each string is sorted into
// a blocked list by the words it contains (paths, costs, channels, else actions).
#pragma once

#include <span>
#include <string>

#include "trust_directory/envelope.h"

namespace rudivir::trust_directory {

// Starting from the default envelope, for each string in order (matched on an
// ASCII lower-cased copy, stored unchanged): "path", "file", "dir" or "/" ->
// blocked_paths; else "cost", "budget", "$" or "price" -> blocked_actions and
// budget tracking on; else "channel", "email", "slack" or "notify" ->
// blocked_channels; else blocked_actions. The result is unsigned.
ConstraintEnvelope envelope_from_legacy_strings(std::span<const std::string> constraints);

}  // namespace rudivir::trust_directory
