// Canonical spellings of data-source paths, the check of a declared data
// source, and the test that an envelope's deny entries can ever fire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv/constraint_envelope.h"

namespace rudivir::zelk {

// Trimmed, ASCII lower-cased, backslashes as slashes, doubled slashes, "./"
// prefixes, "/./" and trailing "/." and "/" collapsed. ".." is left alone.
std::string normalize_data_path(std::string_view path);

// None when acceptable; otherwise the reason ("empty", "exceeds maximum length", ...).
std::optional<std::string_view> validate_data_source_declaration(std::string_view declared);

// None when some declarable spelling of the entry normalises to it.
std::optional<std::string> deny_entry_unreachable_reason(std::string_view entry);

// The first inert deny entry of the envelope as the full message, or none.
std::optional<std::string> envelope_descriptor_problem(const qorv::ConstraintEnvelope& envelope);

}  // namespace rudivir::zelk
