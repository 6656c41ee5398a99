/*
 * Remembers IDs for a limited time, so that a request can be answered once and an assertion used
 * once. ExpiringIdSet holds each ID in three indexes that must agree: by ID, by expiry and by
 * insertion order. SamlReplayGuard puts two such sets behind one mutex: remember_request fills the
 * set of pending requests, and consume checks and updates both sets in one step.
 */
#include "enterprise/sso/saml_replay.h"

#include <fmt/format.h>

#include "core/log.h"

namespace rudivir::enterprise::sso {

namespace {

constexpr std::string_view kSamlTarget = "rudivir_enterprise::sso::saml";

}  // namespace

void ExpiringIdSet::purge(core::Timestamp now) {
  // An entry whose expiry equals now is already gone. The by_expiry_ element is erased last
  // because it supplies the ID for the lookup.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    auto it = entries_.find(by_expiry_.begin()->second);
    by_age_.erase(it->second.sequence);
    entries_.erase(it);
    by_expiry_.erase(by_expiry_.begin());
  }
}

bool ExpiringIdSet::contains(std::string_view id, core::Timestamp now) {
  purge(now);
  return entries_.find(std::string(id)) != entries_.end();
}

void ExpiringIdSet::erase(std::string_view id) {
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return;
  by_expiry_.erase({it->second.expires, it->first});
  by_age_.erase(it->second.sequence);
  entries_.erase(it);
}

std::optional<std::string> ExpiringIdSet::insert(std::string id, core::Timestamp expires, core::Timestamp now) {
  purge(now);
  // Removed before the capacity test, so renewing an ID in a full set evicts nothing else. With
  // capacity 2 holding A then B, renewing A makes B the oldest, and inserting C then evicts B.
  erase(id);
  std::optional<std::string> evicted;
  if (capacity_ == 0) return evicted;
  if (entries_.size() >= capacity_) {
    // Copied out first, because erase destroys the string held in by_age_.
    evicted = by_age_.begin()->second;
    erase(*evicted);
  }
  const std::uint64_t sequence = next_sequence_++;
  by_expiry_.emplace(expires, id);
  by_age_.emplace(sequence, id);
  entries_.emplace(std::move(id), Entry{expires, sequence});
  return evicted;
}

void SamlReplayGuard::remember_request(std::string request_id, core::Timestamp now) {
  const core::Timestamp expires{now.secs + SAML_REQUEST_LIFETIME_SECS, now.nanos};
  std::optional<std::string> evicted;
  {
    std::lock_guard lock(mutex_);
    evicted = requests_.insert(std::move(request_id), expires, now);
  }
  if (evicted)
    core::log_event(core::LogLevel::Warn, kSamlTarget,
                    "too many pending SAML requests; the oldest is forgotten and its response will be refused",
                    {{"provider", provider_name_}, {"request_id", *evicted}});
}

std::expected<void, SsoError> SamlReplayGuard::consume(std::string_view assertion_id, core::Timestamp keep_until,
                                                       const std::optional<std::string>& in_response_to,
                                                       core::Timestamp now) {
  std::optional<std::string> evicted;
  {
    // Both checks and both updates happen under one lock, so two threads with the same assertion
    // cannot both succeed. A refusal removes nothing but expired entries.
    std::lock_guard lock(mutex_);
    if (assertions_.contains(assertion_id, now))
      return std::unexpected(SsoError::authentication(
          fmt::format("SAML assertion replay detected: assertion ID '{}' has already been used", assertion_id)));
    if (in_response_to && !requests_.contains(*in_response_to, now))
      return std::unexpected(SsoError::authentication(fmt::format(
          "SAML response InResponseTo '{}' does not match a pending authentication request", *in_response_to)));
    if (in_response_to) requests_.erase(*in_response_to);
    evicted = assertions_.insert(std::string(assertion_id), keep_until, now);
  }
  if (evicted)
    core::log_event(core::LogLevel::Warn, kSamlTarget,
                    "SAML replay cache is full; the oldest assertion ID is forgotten before it expires",
                    {{"provider", provider_name_}, {"assertion_id", *evicted}});
  return {};
}

}  // namespace rudivir::enterprise::sso
