// Canonical reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::http {

// "Bad Gateway" for 502; empty for a code without a registered phrase.
std::string_view reason_phrase(int status) noexcept;
// "502 Bad Gateway"; just the number when the code has no phrase.
std::string status_line_text(int status);

}  // namespace rudivir::http
