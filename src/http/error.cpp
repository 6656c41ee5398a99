/*
 * Gives an error its printable forms: a short name for its kind, and one line that joins its
 * message and causes.
 */
#include "http/error.h"

namespace rudivir::http {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidUrl: return "invalid URL";
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Resolve: return "resolve";
    case ErrorKind::RefusedByPolicy: return "refused by policy";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Tls: return "TLS";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::RedirectRefused: return "redirect refused";
    case ErrorKind::Proxy: return "proxy";
    case ErrorKind::Io: return "I/O";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Internal: return "internal";
  }
  // The switch has no default, so a compiler can warn about a kind without a name; other values
  // end here.
  return "unknown";
}

// Message "a" with causes "b" and "c" gives "a: b: c"; without causes it is "a".
std::string Error::to_string() const {
  std::string out = message;
  for (const std::string& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace rudivir::http
