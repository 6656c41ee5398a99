/*
 * Writes a response's status line and headers by appending text to the caller's buffer. The
 * handler's headers go first, grouped by name, without the ones that describe framing or the
 * connection; those are then written from the arguments, so a handler cannot contradict them. The
 * blank line comes last, and the body may follow at once.
 */
#include "orlan/response_head.h"

#include <boost/beast/http/status.hpp>

#include <limits>
#include <stdexcept>
#include <vector>

namespace rudivir::orlan::http {

namespace {

// Beast keeps a header line's name and value lengths in 16 bits.
constexpr std::size_t kMaxLinePart = std::numeric_limits<std::uint16_t>::max();

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Both lengths are tested before anything is appended, and the value's before trimming. The 2
// leaves room for the separator or line end: a name of 65533 bytes passes, one of 65534 throws.
// After a throw, out still holds the lines written earlier.
void append_line(std::string& out, std::string_view name, std::string_view value) {
  if (name.size() + 2 > kMaxLinePart) throw std::length_error("field name too large");
  if (value.size() + 2 > kMaxLinePart) throw std::length_error("field value too large");
  out += name;
  out += ": ";
  out += trim(value);
  out += "\r\n";
}

// Headers holds only valid names and values (add and set refuse others), so only the
// framing headers are left out here.
bool taken(const Headers::Entry& e) { return !framing_header(e.first); }

}  // namespace

bool framing_header(std::string_view name) noexcept {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

void append_response_head(std::string& out, unsigned version, unsigned status, const Headers& headers,
                          bool keep_alive, BodyFraming framing, std::string_view content_length) {
  // Digits are computed in place: version 11 gives "1.1", and status 404 gives 4, 40 % 10 = 0 and
  // 4. A status above 999 would not yield a digit in the first place.
  const char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100),
                         static_cast<char>('0' + (status / 10) % 10), static_cast<char>('0' + status % 10), ' '};
  out.append(line, sizeof line);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";

  // A name met again later goes right after the values already written for it.
  const auto& entries = headers.entries();
  constexpr std::size_t kInline = 32;
  bool inline_done[kInline] = {};
  // Sized for all entries, not just those past kInline, so both stores take the same index i.
  std::vector<bool> spilled(entries.size() > kInline ? entries.size() : 0, false);
  auto done = [&](std::size_t i) -> bool { return i < kInline ? inline_done[i] : spilled[i]; };
  auto mark = [&](std::size_t i) {
    if (i < kInline) inline_done[i] = true;
    else spilled[i] = true;
  };
  // With Set-Cookie, X-A, set-cookie the third entry is written right after the first and marked,
  // so the outer loop skips it later. Each line keeps its own spelling of the name.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (done(i) || !taken(entries[i])) continue;
    append_line(out, entries[i].first, entries[i].second);
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (done(j) || !iequals(entries[j].first, entries[i].first) || !taken(entries[j])) continue;
      append_line(out, entries[j].first, entries[j].second);
      mark(j);
    }
  }

  // Only a departure from the version's default is spelled out: HTTP/1.0 closes unless told
  // otherwise, HTTP/1.1 stays open.
  if (version < 11) {
    if (keep_alive) out += "Connection: keep-alive\r\n";
  } else if (!keep_alive) {
    out += "Connection: close\r\n";
  }
  switch (framing) {
    case BodyFraming::None: break;
    case BodyFraming::Length: append_line(out, "Content-Length", content_length); break;
    case BodyFraming::Chunked: out += "Transfer-Encoding: chunked\r\n"; break;
  }
  out += "\r\n";
}

}  // namespace rudivir::orlan::http
