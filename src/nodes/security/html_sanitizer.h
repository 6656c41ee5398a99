// An allow-list HTML cleaner: parses a fragment, keeps allowed elements with allowed
// attributes and safe URLs, unwraps every other element (its content stays), drops
// script and style elements with their content, and serialises the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rudivir::nodes::security {

// With no tag names the built-in allowed-tag list applies; otherwise exactly the given
// names (lower case) are allowed, with the same attribute and URL rules.
std::string sanitize_html(std::string_view html, const std::vector<std::string>& allowed_tags);

}  // namespace rudivir::nodes::security
