// Escaping text for XML element content and double- or single-quoted attribute values:
// the ampersand first, then "<", ">", the double quote and (unless the caller's format
// keeps it) the apostrophe become their entities ("&apos;", or the numeric "&#x27;" that
// HTML before version 5 also reads). Entities already in the text are not
// recognised, so "&amp;" becomes "&amp;amp;". Every other byte is copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::core {

enum class XmlApostrophe : unsigned char { Escape, Keep, NumericEscape };

void append_xml_escaped(std::string& out, std::string_view text,
                        XmlApostrophe apostrophe = XmlApostrophe::Escape);

// "a<b" -> "a&lt;b", "Tom & Jerry's" -> "Tom &amp; Jerry&apos;s".
std::string escape_xml_text(std::string_view text);

}  // namespace rudivir::core
