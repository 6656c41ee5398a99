/*
 * Reads query strings, headers and cookies out of a request. Free functions do the parsing over
 * one shared splitter, and ExtractContext keeps the request parts and parses query and cookies on
 * first use. Malformed input is mostly tolerated: bad escapes stay literal, and unusable cookies
 * or header values count as absent.
 */
#include "orlan/extract.h"

#include "core/credential_decode.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::orlan {

namespace {

bool visible_ascii(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <typename Fn>
void for_each_piece(std::string_view text, char sep, Fn&& fn) {
  std::size_t start = 0;
  // The <= lets an empty last piece through: "a&" yields "a" and "", and an empty text yields one
  // empty piece, so callbacks must cope with those.
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string form_decode_lenient(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && http::hex_digit_value(raw[i + 1]) >= 0 && http::hex_digit_value(raw[i + 2]) >= 0) {
      // "%41" becomes 4 * 16 + 1 = 65, "A". A cut-off "%4" or a non-hex "%zz" falls through and is
      // kept literally.
      bytes.push_back(static_cast<char>(http::hex_digit_value(raw[i + 1]) * 16 + http::hex_digit_value(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked only after decoding, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (utf8::is_valid(bytes)) return bytes;
  return utf8::replace_ill_formed(bytes);
}

StringMap parse_query(std::string_view query, RepeatedName repeated) {
  StringMap out;
  for_each_piece(query, '&', [&](std::string_view piece) {
    if (piece.empty()) return;
    std::size_t eq = piece.find('=');
    std::string name = form_decode_lenient(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode_lenient(piece.substr(eq + 1));
    // Names are compared decoded, so "a=1&%61=2" repeats "a": LastWins keeps 2, otherwise 1 stays.
    // A name without "=" gets an empty value.
    if (repeated == RepeatedName::LastWins) out.insert_or_assign(std::move(name), std::move(value));
    else out.try_emplace(std::move(name), std::move(value));
  });
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::optional<std::string> found;
  bool done = false;
  for_each_piece(query, '&', [&](std::string_view piece) {
    if (done) return;
    std::size_t eq = piece.find('=');
    // The name is matched against the raw, undecoded text, and a piece without "=" is passed over:
    // "?a&a=1" finds "1".
    if (eq == std::string_view::npos || piece.substr(0, eq) != name) return;
    // Returning from the callback ends only one piece, so this flag makes the first match final,
    // whatever decoding yields.
    done = true;
    found = url::form_decode_text(piece.substr(eq + 1));
  });
  return found;
}

std::optional<std::string> header_value(const http::Headers& headers, std::string_view name) {
  if (!http::valid_header_name(name)) return std::nullopt;
  auto v = headers.get(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

StringMap parse_cookies(const http::Headers& headers) {
  StringMap out;
  for (std::string_view value : headers.get_all("cookie")) {
    // Drops this header line alone; other cookie lines are still read.
    if (!visible_ascii(value)) continue;
    for_each_piece(value, ';', [&](std::string_view raw) {
      std::string_view piece = trim(raw);
      if (piece.empty()) return;
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      std::string_view name = trim(piece.substr(0, eq));
      if (name.empty()) return;
      // The first cookie of a name wins. The split is at the first "=", so "a=b=c" gives "b=c",
      // with no percent-decoding.
      out.try_emplace(std::string(name), std::string(trim(piece.substr(eq + 1))));
    });
  }
  return out;
}

ExtractContext::ExtractContext(std::string method, std::string uri, http::Headers headers)
    : method_(std::move(method)), uri_(std::move(uri)), headers_(std::move(headers)) {
  std::size_t q = uri_.find('?');
  // A bare trailing "?" gives an empty query, whereas no "?" leaves it unset.
  if (q != std::string::npos) query_ = uri_.substr(q + 1);
}

const StringMap& ExtractContext::query_params() const {
  // call_once lets concurrent const callers share a single parse; the returned reference lives as
  // long as the context.
  std::call_once(query_once_, [this] {
    if (query_) query_params_ = parse_query(*query_, RepeatedName::FirstWins);
  });
  return query_params_;
}

const StringMap& ExtractContext::cookies() const {
  std::call_once(cookies_once_, [this] { cookies_ = parse_cookies(headers_); });
  return cookies_;
}

}  // namespace rudivir::orlan
