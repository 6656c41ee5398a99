// Redaction of the row values, key values and quoted query fields that
// database drivers copy into their error texts. Every removed value is replaced
// by `kRedactedMarker`, so a log reader can see that something was there.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rudivir::redact {

inline constexpr std::string_view kRedactedMarker = "<redacted-by-redact_driver_error>";

// Needles of the quoted fields in the detailed rendering of a database error.
// Integrity-constraint violations: detail, hint, where (context) and query.
std::span<const std::string_view> integrity_field_needles() noexcept;
// Data exceptions: message followed by the integrity needles.
std::span<const std::string_view> data_exception_field_needles() noexcept;

// Removes duplicate-entry values, key values and failing-row contents by
// pattern, and cuts the text after any such opening that is never closed (a
// truncated message). Returns the input unchanged when none of the openings
// occurs. Text that is not valid UTF-8 is repaired (U+FFFD) before matching.
std::string redact_driver_error(std::string_view text);

// Replaces the double-quoted value after each needle by the marker; an escaped
// quote (backslash) does not end a value, and a value without its closing quote
// runs to the end of the text.
std::string redact_quoted_fields(std::string_view text, std::span<const std::string_view> needles);

// Stricter redaction by SQLSTATE class: data exceptions (22) and
// integrity-constraint violations (23) lose their quoted values; any other
// code, or none, gets `redact_driver_error`. `detailed` says whether `text` is
// the field-by-field rendering of the error rather than its one-line message.
std::string redact_by_sqlstate(std::string_view text, std::optional<std::string_view> sqlstate,
                               bool detailed);

}  // namespace rudivir::redact
