/*
 * Decodes percent-escapes in a path and looks for control characters in text; both tolerate
 * malformed input, copying a broken escape as it stands and stepping over ill-formed bytes.
 */
#include "orlan/pipeline/text.h"

#include "orlan/http.h"
#include "utf8/utf8.h"

namespace rudivir::orlan::pipeline {

std::string percent_decode_once(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    int hi = -1;
    int lo = -1;
    if (path[i] == '%' && i + 2 < path.size()) {
      hi = http::hex_digit_value(path[i + 1]);
      lo = http::hex_digit_value(path[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      // The loop's own increment covers the third character, so "%2541" yields "%41" and the new
      // "%" is not decoded again.
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  // One escape that breaks UTF-8, such as a lone "%FF", undoes the decoding of the whole path.
  if (!utf8::is_valid(out)) out.assign(path);
  return out;
}

bool has_control_character(std::string_view p) noexcept {
  for (std::size_t i = 0; i < p.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(p, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
    i += n;
  }
  return false;
}

}  // namespace rudivir::orlan::pipeline
