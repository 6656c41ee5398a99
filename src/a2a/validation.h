// Strict checks of wire-shaped input before the lenient readers see it: every
// violation is collected with the path of its field ("message.parts[2].mediaType")
// and all are reported at once as one INVALID_PARAMS error with a BadRequest detail.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/error.h"
#include "a2a/records.h"
#include "core/json_text.h"

namespace rudivir::a2a {

// Appends the violations of one part at `prefix`.
void check_part(const core::JsonText& value, std::string_view prefix, std::vector<FieldViolation>& out);

std::expected<void, A2aError> validate_message(const core::JsonText& value);
std::expected<void, A2aError> validate_artifact(const core::JsonText& value);
std::expected<void, A2aError> validate_part(const core::JsonText& value, std::string_view prefix);

// "{n} field violation(s)", with the ErrorInfo and the BadRequest details.
A2aError field_violations_error(const std::vector<FieldViolation>& violations);

// A part object with its "media_type" member moved to "mediaType"; anything else unchanged.
core::JsonText rename_media_type(const core::JsonText& part);

// Validated, then read: a validation error, or "message failed to deserialize: ..." /
// "part failed to deserialize: ..." (ErrorInfo detail only).
std::expected<Message, A2aError> read_validated_message(const core::JsonText& value);
std::expected<Part, A2aError> read_validated_part(const core::JsonText& value);

}  // namespace rudivir::a2a
