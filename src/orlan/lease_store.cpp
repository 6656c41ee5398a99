/*
 * Keeps sessions in one in-memory map and hands out custody leases whose secret and generation
 * change with each mint. Reading, updating or leasing a session goes through `live`, which drops
 * the entry once its time is over, so expiry needs no timer; `count` and `purge_expired` sweep out
 * the ones nobody asks for. The private helpers take no lock themselves: the public operation must
 * already hold `mu_`, which is not recursive.
 */
#include "orlan/lease_store.h"

#include "core/debug_text.h"
#include "core/uuid.h"

namespace rudivir::orlan {

namespace {

// Copies the id, so the error may outlive the caller's view. Generation stays 0 except for
// StaleLease.
LeaseStoreError failure(LeaseStoreError::Kind kind, std::string_view id, std::uint64_t generation = 0) {
  return LeaseStoreError{kind, std::string(id), generation};
}

}  // namespace

std::string LeaseStoreError::message() const {
  std::string id;
  core::append_debug_str(id, session_id);
  switch (kind) {
    case Kind::NotFound: return "session " + id + " not found";
    case Kind::Expired: return "session " + id + " has expired";
    case Kind::CustodyHeld:
      return "session " + id +
             " already holds an active custody lease; present it via `transition` or use `steal_lease` to seize custody";
    case Kind::StaleLease:
      return "stale session lease for session " + id + ": lease generation " + std::to_string(generation) +
             " is no longer current";
    case Kind::Entropy: return "the random source failed; no session id or lease secret could be drawn";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return {};
}

LeaseSessionStore::LeaseSessionStore(std::chrono::seconds default_ttl, ClockFn clock)
    : default_ttl_(default_ttl), clock_(std::move(clock)) {}

// With a ttl of 60, an age of exactly 60 s is still live and 60 s plus 1 ns is expired. Comparing
// whole seconds as unsigned integers keeps a huge `ttl_secs` out of the clock's duration type,
// where it could overflow.
bool LeaseSessionStore::expired(const Entry& e, Clock::time_point at) {
  if (at <= e.created_at) return false;  // a reading before creation counts as no time passed
  const auto elapsed = at - e.created_at;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto secs = static_cast<std::uint64_t>(whole.count());
  if (secs != e.ttl_secs) return secs > e.ttl_secs;
  return elapsed > whole;  // the same whole seconds: any nanosecond beyond expires it
}

// Needs `mu_` held, and the iterator may be used only while it stays held. Since the expired entry
// is erased here, `expired_kind` is reported once; the next call for that id finds nothing and
// says NotFound.
std::expected<LeaseSessionStore::Map::iterator, LeaseStoreError> LeaseSessionStore::live(
    std::string_view id, LeaseStoreError::Kind expired_kind) {
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::unexpected(failure(LeaseStoreError::Kind::NotFound, id));
  if (expired(it->second, now())) {
    sessions_.erase(it);
    return std::unexpected(failure(expired_kind, id));
  }
  return it;
}

// When no secret can be drawn the entry keeps the lease it had, so a failed steal leaves the
// present custodian in place.
std::expected<SessionLease, LeaseStoreError> LeaseSessionStore::mint(Entry& e, std::uint64_t generation) {
  auto secret = mint_session_secret();
  if (!secret) return std::unexpected(failure(LeaseStoreError::Kind::Entropy, {}));
  e.lease = SessionLease{*secret, generation};
  return *e.lease;
}

std::expected<std::string, LeaseStoreError> LeaseSessionStore::create(SessionData data,
                                                                      std::optional<std::uint64_t> ttl_secs) {
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(failure(LeaseStoreError::Kind::Entropy, {}));
  std::string id = "sess_" + uuid->simple();
  // An explicit 0 is not replaced by the default: such a session expires at the first clock
  // reading later than its creation.
  const std::uint64_t ttl = ttl_secs ? *ttl_secs : static_cast<std::uint64_t>(default_ttl_.count());
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(id, Entry{now(), ttl, std::move(data), std::nullopt});
  return id;
}

std::optional<SessionData> LeaseSessionStore::get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = live(id, LeaseStoreError::Kind::NotFound);
  if (!it) return std::nullopt;
  // Returns a copy, so the caller holds nothing that points into the map once the lock is
  // released.
  return (*it)->second.data;
}

std::expected<void, LeaseStoreError> LeaseSessionStore::update(std::string_view id, SessionData data) {
  std::lock_guard lock(mu_);
  auto it = live(id, LeaseStoreError::Kind::Expired);
  if (!it) return std::unexpected(std::move(it.error()));
  // Keys missing from `data` stay as they were and a key in both takes the new value. `created_at`
  // is untouched, so an update does not prolong the session.
  for (auto& [key, value] : data) (*it)->second.data.insert_or_assign(key, std::move(value));
  return {};
}

bool LeaseSessionStore::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(std::string(id)) > 0;
}

std::expected<SessionLease, LeaseStoreError> LeaseSessionStore::acquire_lease(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = live(id, LeaseStoreError::Kind::NotFound);
  if (!it) return std::unexpected(std::move(it.error()));
  Entry& e = (*it)->second;
  // A lease has no end of its own: it blocks this call until the session expires or is removed.
  if (e.lease) return std::unexpected(failure(LeaseStoreError::Kind::CustodyHeld, id));
  return mint(e, 1);
}

std::expected<SessionLease, LeaseStoreError> LeaseSessionStore::steal_lease(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = live(id, LeaseStoreError::Kind::NotFound);
  if (!it) return std::unexpected(std::move(it.error()));
  Entry& e = (*it)->second;
  // Stealing a lease of generation 3 mints generation 4, so the number keeps rising across a
  // change of custodian.
  return mint(e, e.lease ? e.lease->generation + 1 : 1);
}

std::expected<SessionLease, LeaseStoreError> LeaseSessionStore::transition(std::string_view id,
                                                                           const SessionLease& lease,
                                                                           SessionData data) {
  std::lock_guard lock(mu_);
  auto it = live(id, LeaseStoreError::Kind::NotFound);
  if (!it) return std::unexpected(std::move(it.error()));
  Entry& e = (*it)->second;
  if (!e.lease || !lease_matches_session(*e.lease, lease)) {
    return std::unexpected(failure(LeaseStoreError::Kind::StaleLease, id, lease.generation));
  }
  // Draw the successor before merging, so that a failing random source changes nothing.
  auto secret = mint_session_secret();
  if (!secret) return std::unexpected(failure(LeaseStoreError::Kind::Entropy, {}));
  for (auto& [key, value] : data) e.data.insert_or_assign(key, std::move(value));
  e.lease = SessionLease{*secret, lease.generation + 1};
  return *e.lease;
}

std::size_t LeaseSessionStore::count() {
  std::lock_guard lock(mu_);
  // One clock reading serves the whole sweep, so every entry is judged at the same instant.
  const auto at = now();
  std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second, at); });
  return sessions_.size();
}

std::size_t LeaseSessionStore::purge_expired() {
  std::lock_guard lock(mu_);
  const auto at = now();
  return std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second, at); });
}

void LeaseSessionStore::clear() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::size_t LeaseSessionStore::stored() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace rudivir::orlan
