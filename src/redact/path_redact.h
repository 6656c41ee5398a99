// Redaction of local file paths and certificate-subject attribute values in
// free text (connection, I/O, TLS and configuration errors) before it is logged.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::redact {

inline constexpr std::string_view kPathMarker = "<path>";
inline constexpr std::string_view kMaskedValue = "<masked>";

// Masks the values of CN, OU, O, C, ST and L attributes ("CN=<masked>") and
// replaces UNC, POSIX and drive-letter paths by "<path>"; the file name of a
// configuration or log file (.toml, .yaml, .yml, .json, .conf, .cfg, .ini,
// .log, .txt) stays visible as "<path>/name" except on drive-letter paths.
// Trailing sentence punctuation after a path is kept. Text that is not valid
// UTF-8 is repaired (U+FFFD) first, so a stray byte cannot split a path.
std::string redact_paths_and_subjects(std::string_view text);

}  // namespace rudivir::redact
