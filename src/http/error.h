// The error of the HTTP client: a kind that callers branch on, a fixed message
// with its context, and the messages of the underlying causes (outermost first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::http {

enum class ErrorKind : std::uint8_t {
  InvalidUrl,       // the URL does not parse or is not http/https
  InvalidRequest,   // a method or header the client refuses to send
  Resolve,          // the name lookup failed
  RefusedByPolicy,  // no admitted address, or a socket to an address not admitted
  Connect,          // no connection could be made
  Timeout,          // connect or total time-out
  Tls,              // handshake or certificate verification failed
  TooLarge,         // the response body or headers passed their limit
  RedirectRefused,  // the redirect rule refused a hop
  Proxy,            // the configured proxy failed
  Io,               // the connection broke while sending or receiving
  Protocol,         // the peer's answer is not valid HTTP
  Cancelled,        // stopped by the caller (stop token or a stream callback)
  Internal,         // libcurl could not be set up
};

// "invalid URL", "timeout", ...: a short name of each kind.
std::string_view error_kind_name(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  std::vector<std::string> causes;

  // Connection failures in the wide sense: the request never reached a server.
  bool is_connect() const noexcept {
    return kind == ErrorKind::Resolve || kind == ErrorKind::RefusedByPolicy ||
           kind == ErrorKind::Connect;
  }
  // The message followed by ": " and each cause.
  std::string to_string() const;
};

// How a resolver failed; PermissionDenied is a refusal by policy, not a lookup fault.
enum class ResolveErrorKind : std::uint8_t { NotFound, PermissionDenied, Other };

struct ResolveError {
  ResolveErrorKind kind = ResolveErrorKind::Other;
  std::string message;
};

}  // namespace rudivir::http
