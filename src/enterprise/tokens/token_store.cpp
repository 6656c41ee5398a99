#include "enterprise/tokens/token_store.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace rudivir::enterprise {
namespace {

EnterpriseError poisoned(const std::string& why) {
  return EnterpriseError(EnterpriseError::Kind::TokenStore, "lock poisoned: " + why);
}

std::string describe(const std::exception& e) { return e.what(); }

}  // namespace

std::string_view token_kind_name(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Jwt: return "jwt";
    case TokenKind::Opaque: return "opaque";
    case TokenKind::ApiKey: return "api_key";
  }
  return "opaque";
}

std::expected<void, EnterpriseError> InMemoryTokenStore::store(const TokenRecord& record) {
  std::unique_lock lock(records_mu_);
  if (records_poison_) return std::unexpected(poisoned(*records_poison_));
  try {
    records_.push_back(record);
  } catch (const std::exception& e) {
    records_poison_ = describe(e);
    return std::unexpected(poisoned(*records_poison_));
  }
  return {};
}

std::optional<TokenRecord> InMemoryTokenStore::get(std::string_view value) const {
  std::shared_lock lock(records_mu_);
  if (records_poison_) return std::nullopt;
  auto it = std::find_if(records_.begin(), records_.end(), [&](const TokenRecord& r) { return r.value == value; });
  if (it == records_.end()) return std::nullopt;
  return *it;
}

std::expected<void, EnterpriseError> InMemoryTokenStore::revoke(std::string_view value) {
  std::unique_lock lock(revoked_mu_);
  if (revoked_poison_) return std::unexpected(poisoned(*revoked_poison_));
  try {
    revoked_.emplace(value);
  } catch (const std::exception& e) {
    revoked_poison_ = describe(e);
    return std::unexpected(poisoned(*revoked_poison_));
  }
  return {};
}

bool InMemoryTokenStore::is_revoked(std::string_view value) const {
  std::shared_lock lock(revoked_mu_);
  // An unreadable revocation set must not let any token through.
  if (revoked_poison_) return true;
  return revoked_.contains(value);
}

std::vector<TokenRecord> InMemoryTokenStore::list_active() const {
  core::Timestamp now = core::Timestamp::now();
  std::shared_lock records(records_mu_);
  std::shared_lock revoked(revoked_mu_);
  std::vector<TokenRecord> out;
  if (records_poison_ || revoked_poison_) return out;
  for (const TokenRecord& r : records_) {
    if (!r.is_expired(now) && !revoked_.contains(r.value)) out.push_back(r);
  }
  return out;
}

std::size_t InMemoryTokenStore::purge_expired() {
  core::Timestamp now = core::Timestamp::now();
  std::unique_lock lock(records_mu_);
  if (records_poison_) return 0;
  auto keep_end = std::remove_if(records_.begin(), records_.end(), [&](const TokenRecord& r) { return r.is_expired(now); });
  std::size_t removed = static_cast<std::size_t>(records_.end() - keep_end);
  records_.erase(keep_end, records_.end());
  return removed;
}

std::expected<void, EnterpriseError> InMemoryTokenStore::update_expiry(std::string_view value,
                                                                       std::optional<core::Timestamp> expires_at) {
  std::unique_lock lock(records_mu_);
  if (records_poison_) return std::unexpected(poisoned(*records_poison_));
  auto it = std::find_if(records_.begin(), records_.end(), [&](const TokenRecord& r) { return r.value == value; });
  if (it == records_.end()) {
    return std::unexpected(EnterpriseError(EnterpriseError::Kind::TokenStore, "token not found for expiry update"));
  }
  it->expires_at = expires_at;
  return {};
}

}  // namespace rudivir::enterprise
