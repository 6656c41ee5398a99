// The generic session store behind the Python SessionStore: session data under a
// store-minted id, with a time to live counted on the monotonic clock from creation, and
// custody leases. Knowing an id is never enough to take custody: the first custodian
// acquires the lease, the current custodian hands it on by presenting it to `transition`
// (which mints the successor), and only `steal_lease` seizes it from a holder that is gone.
// Every mint makes all earlier leases of the session useless.
//
//   LeaseSessionStore store(std::chrono::seconds(3600));
//   auto id = store.create({}, std::nullopt).value();
//   auto lease = store.acquire_lease(id).value();             // generation 1
//   auto next = store.transition(id, lease, {}).value();      // generation 2; `lease` is stale
//
// One lock guards the whole map, so each operation (the check-then-mint of acquire_lease
// and the read-check-mutate of transition included) is atomic: exactly one of several
// callers presenting the same lease wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_text.h"
#include "orlan/authority.h"

namespace rudivir::orlan {

using SessionData = std::map<std::string, core::JsonText, std::less<>>;

struct LeaseStoreError {
  enum class Kind : std::uint8_t { NotFound, Expired, CustodyHeld, StaleLease, Entropy };
  Kind kind = Kind::NotFound;
  std::string session_id;
  std::uint64_t generation = 0;  // StaleLease: the presented one

  // Ids appear as quoted string literals:
  //   session "<id>" not found / session "<id>" has expired
  //   session "<id>" already holds an active custody lease; present it via `transition` or use
  //     `steal_lease` to seize custody
  //   stale session lease for session "<id>": lease generation <g> is no longer current
  std::string message() const;
  friend bool operator==(const LeaseStoreError&, const LeaseStoreError&) = default;
};

class LeaseSessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  explicit LeaseSessionStore(std::chrono::seconds default_ttl, ClockFn clock = {});

  // "sess_" + 32 lower-case hex digits of a random version-4 UUID. Entropy when the random
  // source fails (nothing stored).
  std::expected<std::string, LeaseStoreError> create(SessionData data, std::optional<std::uint64_t> ttl_secs);
  // Nothing for an absent session; an expired one is removed and reads as absent.
  std::optional<SessionData> get(std::string_view id);
  // Merges the keys into the data; no lease needed. NotFound, Expired (removed).
  std::expected<void, LeaseStoreError> update(std::string_view id, SessionData data);
  // True when an entry was removed, expired or not.
  bool remove(std::string_view id);
  // Generation 1. NotFound (an expired one removed), CustodyHeld.
  std::expected<SessionLease, LeaseStoreError> acquire_lease(std::string_view id);
  // The current generation + 1, or 1 for an unleased session. NotFound.
  std::expected<SessionLease, LeaseStoreError> steal_lease(std::string_view id);
  // With the current lease: merges the data and mints the successor (generation + 1).
  // NotFound, StaleLease (also for an unleased session); a refused call merges nothing.
  std::expected<SessionLease, LeaseStoreError> transition(std::string_view id, const SessionLease& lease,
                                                          SessionData data);

  // Removes the expired sessions and returns how many remain / were removed.
  std::size_t count();
  std::size_t purge_expired();
  void clear();
  // Stored sessions, expired ones not yet removed included.
  std::size_t stored() const;
  std::chrono::seconds default_ttl() const noexcept { return default_ttl_; }

 private:
  struct Entry {
    Clock::time_point created_at;
    std::uint64_t ttl_secs = 0;
    SessionData data;
    std::optional<SessionLease> lease;
  };
  using Map = std::unordered_map<std::string, Entry>;

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  static bool expired(const Entry& e, Clock::time_point at);
  // The live entry, removing an expired one (reported as `expired_kind`).
  std::expected<Map::iterator, LeaseStoreError> live(std::string_view id, LeaseStoreError::Kind expired_kind);
  std::expected<SessionLease, LeaseStoreError> mint(Entry& e, std::uint64_t generation);

  std::chrono::seconds default_ttl_;
  ClockFn clock_;
  mutable std::mutex mu_;
  Map sessions_;
};

}  // namespace rudivir::orlan
