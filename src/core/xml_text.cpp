/*
 * Escapes text in a single pass over the input, appending to the caller's string, so the
 * ampersands of entities just written are never escaped again.
 */
#include "core/xml_text.h"

namespace rudivir::core {

void append_xml_escaped(std::string& out, std::string_view text, XmlApostrophe apostrophe) {
  // The input length is a lower bound, since no character shrinks: "<" grows from one byte to
  // four.
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        switch (apostrophe) {
          case XmlApostrophe::Escape: out += "&apos;"; break;
          case XmlApostrophe::NumericEscape: out += "&#x27;"; break;
          case XmlApostrophe::Keep: out += c; break;
        }
        break;
      default: out += c;
    }
  }
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  append_xml_escaped(out, text);
  return out;
}

}  // namespace rudivir::core
