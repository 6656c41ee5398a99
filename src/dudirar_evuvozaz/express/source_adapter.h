// External data sources the data fabric reads through a circuit breaker, and the REST
// source adapter: one JSON document from one HTTP(S) endpoint, with optional
// authentication. Unless private networks are allowed, the client refuses every private
// address it would connect to (the address actually connected, not only the URL's
// literal), redirects are judged hop by hop, response bodies are capped and URLs in
// error texts never show credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "http/address.h"

namespace rudivir::http {
class Client;
}

namespace rudivir::dudirar_evuvozaz {

enum class AdapterState : std::uint8_t { Registered, Connecting, Active, Paused, Error, Disconnected };
// "Registered", "Connecting", "Active", "Paused", "Error", "Disconnected".
std::string_view adapter_state_name(AdapterState state) noexcept;

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;
  virtual std::expected<void, VuzuvozuError> connect() = 0;
  virtual void disconnect() = 0;
  virtual std::expected<bool, VuzuvozuError> check_health() const = 0;
  virtual std::expected<core::Value, VuzuvozuError> fetch(std::optional<std::string_view> query) const = 0;
  virtual std::expected<bool, VuzuvozuError> has_changed() const = 0;
  virtual AdapterState state() const noexcept = 0;
  virtual const core::Value* snapshot() const noexcept { return nullptr; }
  virtual std::uint8_t kind() const noexcept = 0;
};

struct RestAuth {
  struct None {};
  struct Bearer {
    std::string token;
  };
  struct ApiKey {
    std::string header;
    std::string key;
  };
  struct Basic {
    std::string username;
    std::string password;
  };
  std::variant<None, Bearer, ApiKey, Basic> scheme;
};

struct RestSourceOptions {
  std::string url;
  RestAuth auth;
  std::chrono::milliseconds timeout{30'000};
  bool allow_private_networks = false;
  // The largest response body read; a larger one fails the fetch.
  std::uint64_t max_body_bytes = 16u << 20;
  // Replaces the system resolver under the address guard (tests).
  http::Resolver lookup;
};

class RestSourceAdapter final : public SourceAdapter {
 public:
  // Sends nothing; an empty URL is refused.
  static std::expected<std::unique_ptr<RestSourceAdapter>, VuzuvozuError> create(RestSourceOptions options);
  ~RestSourceAdapter() override;

  std::expected<void, VuzuvozuError> connect() override;
  void disconnect() override;
  std::expected<bool, VuzuvozuError> check_health() const override;
  std::expected<core::Value, VuzuvozuError> fetch(std::optional<std::string_view> query) const override;
  std::expected<bool, VuzuvozuError> has_changed() const override;
  AdapterState state() const noexcept override { return state_; }
  std::uint8_t kind() const noexcept override { return 0; }
  const std::string& name() const noexcept { return name_; }
  // Records the ETag has_changed compares with.
  void set_last_etag(std::optional<std::string> etag) { last_etag_ = std::move(etag); }

 private:
  explicit RestSourceAdapter(RestSourceOptions options);

  RestSourceOptions options_;
  std::string name_ = "rest-source";
  std::optional<std::string> last_etag_;
  std::shared_ptr<const http::Client> client_;
  AdapterState state_ = AdapterState::Registered;
};

}  // namespace rudivir::dudirar_evuvozaz
