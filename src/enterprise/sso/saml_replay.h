// The state a SAML service provider keeps between calls: the IDs of assertions already
// consumed (so a captured response cannot log in twice) and the IDs of the AuthnRequests
// it issued and that no response has answered yet. Both sets expire their entries and are
// bounded; at the bound the oldest entry goes, with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/timestamp.h"
#include "enterprise/sso/error.h"

namespace rudivir::enterprise::sso {

inline constexpr std::size_t SAML_REPLAY_CACHE_CAPACITY = 100'000;
inline constexpr std::size_t SAML_PENDING_REQUEST_CAPACITY = 10'000;
// How long a login may take between the redirect and the response.
inline constexpr std::int64_t SAML_REQUEST_LIFETIME_SECS = 3600;

// IDs with an expiry, evicting the oldest inserted at the capacity. Not synchronised.
class ExpiringIdSet {
 public:
  explicit ExpiringIdSet(std::size_t capacity) : capacity_(capacity) {}

  bool contains(std::string_view id, core::Timestamp now);
  // Inserts (or renews) `id`; returns the evicted ID when the set was full.
  std::optional<std::string> insert(std::string id, core::Timestamp expires, core::Timestamp now);
  void erase(std::string_view id);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    core::Timestamp expires;
    std::uint64_t sequence;
  };
  void purge(core::Timestamp now);

  std::size_t capacity_;
  std::uint64_t next_sequence_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::set<std::pair<core::Timestamp, std::string>> by_expiry_;
  std::map<std::uint64_t, std::string> by_age_;
};

class SamlReplayGuard {
 public:
  explicit SamlReplayGuard(std::string provider_name, std::size_t assertion_capacity = SAML_REPLAY_CACHE_CAPACITY,
                           std::size_t request_capacity = SAML_PENDING_REQUEST_CAPACITY)
      : provider_name_(std::move(provider_name)), assertions_(assertion_capacity), requests_(request_capacity) {}

  // An AuthnRequest was sent with this ID.
  void remember_request(std::string request_id, core::Timestamp now);

  // In one step: refuses an assertion ID already consumed and an InResponseTo that names
  // no pending request; otherwise records the assertion until `keep_until` and consumes
  // the request.
  std::expected<void, SsoError> consume(std::string_view assertion_id, core::Timestamp keep_until,
                                        const std::optional<std::string>& in_response_to, core::Timestamp now);

 private:
  std::string provider_name_;
  std::mutex mutex_;
  ExpiringIdSet assertions_;
  ExpiringIdSet requests_;
};

}  // namespace rudivir::enterprise::sso
