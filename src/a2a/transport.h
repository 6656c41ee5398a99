// The client side's one way to a remote agent: one HTTP exchange per call, no
// redirects followed, a total time-out, and (unless private networks are allowed)
// internal hosts refused both when written literally and after resolution. Every
// failure is a ClientFailure whose kind says what stopped the exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/address.h"

namespace rudivir::a2a {

// The stored byte is the ordinal; the order is fixed.
enum class ClientFailureKind : std::uint8_t {
  PolicyDenied,
  DnsFailed,
  ConnectionFailed,
  TimedOut,
  NetworkFailed,
  Undetermined,
};

// "PolicyDenied", ...: the variant name of the debug form.
std::string_view variant_name(ClientFailureKind kind) noexcept;

struct ClientFailure {
  ClientFailureKind kind = ClientFailureKind::NetworkFailed;
  std::string message;

  // The display form: the message alone.
  const std::string& display() const noexcept { return message; }
  // ClientFailure { kind: TimedOut, message: "..." }
  std::string debug() const;

  friend bool operator==(const ClientFailure&, const ClientFailure&) = default;
};

// A URL as failure texts quote it: unchanged, but with its user information
// masked when it carries any.
std::string masked_url(std::string_view url);

enum class TransportMethod : std::uint8_t { Get, Post };
std::string_view http_method_text(TransportMethod method) noexcept;

using TransportHeaders = std::vector<std::pair<std::string, std::string>>;

struct TransportRequest {
  std::string url;
  TransportHeaders headers;           // sent in order; repeated names are sent repeatedly
  std::optional<std::string> body;    // absent: no body
  TransportMethod method = TransportMethod::Get;
  // The most body bytes read; a longer body fails the exchange unread past this.
  std::uint64_t max_body_bytes = 16u << 20;
};

struct TransportResponse {
  std::uint16_t status = 0;  // never 300 to 399
  TransportHeaders headers;  // lower-case names; only values of visible ASCII and tabs
  std::string body;          // decoded as UTF-8, ill-formed sequences replaced
};

inline constexpr std::chrono::milliseconds kTransportTimeout{30'000};
inline constexpr std::uint64_t kCardBodyLimit = 1u << 20;
inline constexpr std::uint64_t kRpcBodyLimit = 16u << 20;

// The settings a caller may change; the defaults are the transport's.
struct TransportOptions {
  bool allow_private_network = false;
  std::chrono::milliseconds timeout = kTransportTimeout;
  // The unfiltered name lookup under the guarded resolver; empty: the system resolver.
  http::Resolver lookup;
};

// Resolves a name through `lookup` (the system resolver when empty) and keeps only
// the addresses that are not internal; none left refuses the destination with
// PermissionDenied and the "(n of n filtered)" text, an empty answer included.
http::Resolver guarded_resolver(http::Resolver lookup = {});

class HttpTransport {
 public:
  // The guarded transport, or the open one when options.allow_private_network is set.
  // Fails with the HTTP client's error text when its client cannot be built.
  static std::expected<HttpTransport, std::string> build(const TransportOptions& options = {});

  bool allow_private_network() const noexcept;

  // One exchange, no retries. On the blocking pool, or in place on a thread that drives
  // the call itself (drive_here): a lock that caller holds across the drive (the
  // interpreter lock, released only around the loop's sleeps) stays held for the exchange.
  boost::asio::awaitable<std::expected<TransportResponse, ClientFailure>> exchange(TransportRequest request) const;
  // The exchange with a failure reduced to its message.
  boost::asio::awaitable<std::expected<TransportResponse, std::string>> fetch_text(TransportRequest request) const;

  // The blocking exchange under both (for callers already on a blocking thread).
  std::expected<TransportResponse, ClientFailure> exchange_blocking(const TransportRequest& request) const;

  struct Shared;

 private:
  explicit HttpTransport(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// The guarded transport with the default settings.
std::expected<HttpTransport, std::string> build_guarded_transport();

}  // namespace rudivir::a2a
