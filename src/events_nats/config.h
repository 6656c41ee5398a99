// NatsBusConfig, the configuration of the NATS JetStream event bus, and
// parse_nats_url, which turns its connection string (comma-separated server URLs,
// credentials on the first one, a TLS policy) into what the client is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_bus_error.h"

namespace rudivir::events_nats {

inline constexpr std::string_view kDefaultStream = "RUDIVIR_EVENTS";
// Every subject below this prefix is captured by the bus's stream.
inline constexpr std::string_view kSubjectPrefix = "rudivir.events";
inline constexpr std::uint16_t kDefaultNatsPort = 4222;

struct NatsBusConfig {
  std::string url;  // required
  std::string stream = std::string(kDefaultStream);
  // Bound on waiting for a publish permit and, separately, for the broker's ack.
  std::chrono::nanoseconds backpressure_timeout = std::chrono::seconds(5);
  // Drain deadline of shutdown() when the caller gives none.
  std::chrono::nanoseconds shutdown_drain = std::chrono::seconds(30);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // Publish permits: the bound on publishes in flight.
  std::size_t publish_buffer = 256;
  // Redeliveries of an event whose handler asks for a retry before it is dead-lettered.
  std::uint32_t max_redeliveries = 3;
  bool require_tls = true;
};

struct ParsedNatsUrl {
  std::vector<std::string> servers;  // "host:port", in input order
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool require_tls = false;

  friend bool operator==(const ParsedNatsUrl&, const ParsedNatsUrl&) = default;
};

// Errors are BackendUnavailable with the parser's message; the first failing segment
// ends the parse. Credentials are read from segment 0 only, as they appear in its text.
std::expected<ParsedNatsUrl, events::EventBusError> parse_nats_url(std::string_view url,
                                                                   bool require_tls);

}  // namespace rudivir::events_nats
