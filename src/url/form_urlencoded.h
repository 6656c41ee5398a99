// application/x-www-form-urlencoded serialisation as the URL Standard writes a
// name or value: ASCII alphanumerics and "*-._" as they are, a space as "+", every
// other byte as "%XX" in upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::url {

// Appends the encoded text to out.
void append_form_urlencoded(std::string& out, std::string_view text);

// The encoded text.
std::string form_urlencode(std::string_view text);

}  // namespace rudivir::url
