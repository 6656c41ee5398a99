// The deadlines and connection caps of the HTTP listener, apart from the listener itself so
// that configuration records can carry them without pulling in the server.
//
//   http::ServerLimits limits;                      // the safe defaults
//   limits.header_timeout = std::chrono::seconds(5);
//   limits.max_connections_per_peer = 0;            // no per-address cap (behind a proxy)
//
// A zero switches that deadline or cap off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace rudivir::orlan::http {

struct ServerLimits {
  // The whole request header block must arrive within this, counted from the accept or, on a
  // kept-alive connection, from the request's first byte.
  std::chrono::milliseconds header_timeout{30'000};
  // A request body must begin to arrive within this; each byte received then moves its
  // deadline on by 1/body_min_rate seconds, so a body that keeps that rate never times out
  // and one that trickles slower does.
  std::chrono::milliseconds body_timeout{30'000};
  std::uint64_t body_min_rate = 1024;  // bytes per second; 0: the body deadline is body_timeout
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Open connections, in all and from one peer address; connections past a cap are answered
  // 503 and closed at once.
  std::size_t max_connections = 10'000;
  std::size_t max_connections_per_peer = 1'000;

  friend bool operator==(const ServerLimits&, const ServerLimits&) = default;
};

}  // namespace rudivir::orlan::http
