// API keys kept only as SHA-256 digests, checked in constant time, and the API-key check
// of a request (header first, then an optional query parameter).
//
//   ApiKeyConfig keys = ApiKeyConfig::create({"k1", "k2"});
//   keys.is_valid("k1");                                   // true
//   auto who = api_key_check(keys, request);               // ApiKeyIdentity or a refusal
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::auth {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// The plain SHA-256 digest of the bytes.
Sha256Bytes sha256_digest(std::string_view bytes);

class ApiKeyConfig {
 public:
  std::vector<Sha256Bytes> key_hashes;
  std::string header_name = "X-API-Key";
  std::optional<std::string> query_param;

  // Digests every key (duplicates kept); the plain keys are not retained.
  static ApiKeyConfig create(std::span<const std::string> keys);
  static ApiKeyConfig create(std::initializer_list<std::string_view> keys);

  // Whether the key's digest is one of key_hashes. Every stored digest is compared in full,
  // also after a match, so the time does not tell which key or byte differed.
  bool is_valid(std::string_view key) const noexcept;
};

struct ApiKeyIdentity {
  // The key's first eight bytes, shortened so no UTF-8 character is split.
  std::string key_prefix;
  static ApiKeyIdentity from_key(std::string_view key);
  friend bool operator==(const ApiKeyIdentity&, const ApiKeyIdentity&) = default;
};

// What the API-key check reads of a request.
struct ApiKeyRequest {
  std::span<const std::pair<std::string_view, std::string_view>> headers;
  std::string_view query;  // the query string without "?"
};

// The answer given instead of the protected response.
struct ApiKeyRefusal {
  int status;
  std::string_view code;
  std::string_view error;
  friend bool operator==(const ApiKeyRefusal&, const ApiKeyRefusal&) = default;
};

// The first value of the header (names compared without case) when every byte is a tab or
// printable ASCII; nothing for a missing header, other bytes or an invalid header name.
std::optional<std::string> header_value(std::span<const std::pair<std::string_view, std::string_view>> headers,
                                        std::string_view name);
// The form-decoded value of the first "name=value" piece of the query whose raw name
// equals `name`; nothing when there is none or its value does not decode to UTF-8 without NUL.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// The key from the header or the query parameter, checked: an identity, or 401
// MISSING_API_KEY "missing API key" / 403 INVALID_API_KEY "Forbidden". A refused key is
// logged without the key.
std::expected<ApiKeyIdentity, ApiKeyRefusal> api_key_check(const ApiKeyConfig& config, const ApiKeyRequest& request);

}  // namespace rudivir::auth
