// Issued tokens and where they are kept: the record of one token, the store interface
// a foreign store can implement, and the in-memory store used by default.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/string_hash.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "enterprise/error.h"

namespace rudivir::enterprise {

enum class TokenKind : std::uint8_t { Jwt, Opaque, ApiKey };
// "jwt", "opaque", "api_key".
std::string_view token_kind_name(TokenKind kind) noexcept;

struct TokenClaims {
  std::string subject;
  std::vector<std::string> scopes;
  std::optional<std::string> issuer;
  std::optional<std::string> audience;
  core::ValueMap custom;
};

struct TokenRecord {
  std::string value;
  TokenClaims claims;
  core::Timestamp created_at;
  std::optional<core::Timestamp> expires_at;  // absent: never expires
  TokenKind token_type = TokenKind::Opaque;

  // Expired once the expiry is not later than `now`.
  bool is_expired(core::Timestamp now) const noexcept { return expires_at && *expires_at <= now; }
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::expected<void, EnterpriseError> store(const TokenRecord& record) = 0;
  virtual std::optional<TokenRecord> get(std::string_view value) const = 0;
  virtual std::expected<void, EnterpriseError> revoke(std::string_view value) = 0;
  virtual bool is_revoked(std::string_view value) const = 0;
  virtual std::vector<TokenRecord> list_active() const = 0;
  virtual std::size_t purge_expired() = 0;
  // None removes the expiry.
  virtual std::expected<void, EnterpriseError> update_expiry(std::string_view value,
                                                             std::optional<core::Timestamp> expires_at) = 0;
};

// Records in insertion order (a value may repeat) and the revoked values, each behind its
// own reader-writer lock; the records' lock is always taken first. A collection whose
// update failed half-way is poisoned: its writes fail from then on, reads give nothing,
// and a poisoned revoked set reports every value revoked.
class InMemoryTokenStore final : public TokenStore {
 public:
  std::expected<void, EnterpriseError> store(const TokenRecord& record) override;
  std::optional<TokenRecord> get(std::string_view value) const override;
  std::expected<void, EnterpriseError> revoke(std::string_view value) override;
  bool is_revoked(std::string_view value) const override;
  std::vector<TokenRecord> list_active() const override;
  std::size_t purge_expired() override;
  std::expected<void, EnterpriseError> update_expiry(std::string_view value,
                                                     std::optional<core::Timestamp> expires_at) override;

 private:
  mutable std::shared_mutex records_mu_;
  // Grown in blocks: a store that issues many tokens never moves its records as it grows.
  std::deque<TokenRecord> records_;
  std::optional<std::string> records_poison_;
  mutable std::shared_mutex revoked_mu_;
  // Searched by view: a token is checked on every validation.
  std::unordered_set<std::string, core::SeededStringHash, std::equal_to<>> revoked_;
  std::optional<std::string> revoked_poison_;
};

}  // namespace rudivir::enterprise
