// Credential masking of URLs in free text: every URL found keeps its scheme,
// host, port and path, shows "***@" in place of any user-info and loses its
// query and fragment; text that starts like a URL but cannot be read as one
// becomes "<unparseable-db-url>".
#pragma once

#include <string>
#include <string_view>

namespace rudivir::redact {

inline constexpr std::string_view kUnparseableUrl = "<unparseable-db-url>";

// Masks every URL in `text` (a single configured URL or a whole message).
// Never fails. URLs nested in the path of another URL are masked too, down to
// a fixed depth; deeper nesting is replaced by "<unparseable-db-url>".
std::string mask_url_credentials(std::string_view text);

}  // namespace rudivir::redact
