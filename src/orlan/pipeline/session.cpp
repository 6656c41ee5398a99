/*
 * Keeps plain sessions and authority sessions in two separate in-memory tables and wraps handlers
 * so that a request finds its session ready. The layer takes the id from the request, loads or
 * starts a session, runs the handler, then replays the recorded writes onto a fresh load and saves
 * the result. Authority calls run under the exclusive lock of the id's shard and pass the same
 * checks in order: entry alive, lease current, then projection and record where the call needs
 * them. An authority session is created first and bound to a projection next; only then can it be
 * read or transitioned.
 */
#include "orlan/pipeline/session.h"

#include "core/log.h"
#include "core/uuid.h"
#include "orlan/pipeline/text.h"
#include "orlan/orlan_error.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace rudivir::orlan::pipeline {

namespace {

using boost::asio::awaitable;


// Strips spaces and tabs only. The result is a view into the argument's storage and must not
// outlive it; input made up of blanks comes back empty.
std::string_view trim(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::optional<SessionSecret> mint_secret() { return mint_session_secret(); }

SessionError err(SessionError::Kind kind, std::string_view text, std::uint64_t number = 0) {
  return SessionError{kind, std::string(text), number};
}

}  // namespace

// The number is used for two kinds: the presented generation for StaleLease and the bound for
// Capacity. The switch has no default, so a value outside the enumeration falls through to the
// empty string.
std::string SessionError::message() const {
  switch (kind) {
    case Kind::Store: return "session store error: " + text;
    case Kind::NotFound: return "session not found: " + text;
    case Kind::CustodyHeld:
      return "session " + text +
             " already holds an active custody lease; present it via `transition` or use `steal_lease` to seize custody";
    case Kind::StaleLease:
      return "stale session lease for session " + text + ": lease generation " + std::to_string(number) +
             " is no longer current";
    case Kind::ForgedProjection:
      return "forged or stale authority projection for session " + text +
             ": the presented projection is not the one currently bound";
    case Kind::ProjectionNotBound: return "no authority projection is bound to session " + text;
    case Kind::RecordMismatch:
      return "authority record mismatch for session " + text + ": the current record is not the expected value";
    case Kind::Capacity:
      return "authority session store at capacity (" + std::to_string(number) + "); create refused";
  }
  return {};
}

MemorySessionStore::MemorySessionStore(std::chrono::seconds ttl, std::size_t session_capacity, Clock clock)
    : ttl_(ttl), session_capacity_(session_capacity), clock_(std::move(clock)) {}

// An empty clock_ means the system clock; a clock passed to the constructor replaces it for every
// expiry decision of this store.
SessionClock::time_point MemorySessionStore::now() const { return clock_ ? clock_() : SessionClock::now(); }

// Expiry is strict: with a ttl of 3600 s an entry touched 3600 s ago is still alive, and one
// touched any longer ago is gone. The first test keeps an entry alive when the clock has been set
// back behind its touched time.
bool MemorySessionStore::expired(SessionClock::time_point touched, SessionClock::time_point at) const {
  return at > touched && at - touched > ttl_;
}

// Takes the shard exclusively although it is a read, because it may erase an expired entry and it
// updates the recency number. Expired and unknown ids both yield an empty optional, not an error.
awaitable<std::expected<std::optional<Session>, SessionError>> MemorySessionStore::load(std::string id) {
  auto at = now();
  // The counter gives each load and save its own rising number, which orders entries for eviction
  // even when their clock times are equal.
  const std::uint64_t use = ++use_counter_;
  std::optional<Session> found = sessions_.with_shard_exclusive(id, [&](auto& map) -> std::optional<Session> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    if (expired(it->second.touched, at)) {
      map.erase(it);
      return std::nullopt;
    }
    // Only the eviction order is refreshed. The touched time stays as the last save left it, so
    // loading does not extend a session's lifetime.
    it->second.used = use;
    return it->second.session;
  });
  co_return found;
}

// Overwriting an id already in the table needs no extra room and skips the sweep and the eviction.
awaitable<std::expected<void, SessionError>> MemorySessionStore::save(Session session) {
  auto at = now();
  if (session_capacity_ == 0) co_return std::unexpected(err(SessionError::Kind::Store, "session store at capacity (0)"));
  if (!sessions_.contains(session.id) && sessions_.size() >= session_capacity_) {
    // Expired entries go first, since dropping them costs no live session; eviction follows only
    // if the table is still full afterwards.
    sessions_.for_each_shard_exclusive([&](auto& map) {
      std::erase_if(map, [&](const auto& kv) { return expired(kv.second.touched, at); });
    });
    if (sessions_.size() >= session_capacity_) {
      // Evict the least recently used: a batch of them, so that a store kept full pays the
      // scan once per batch rather than once per save.
      std::vector<std::pair<std::uint64_t, std::string>> ages;
      // The keys are copied out under the shared pass and erased later by id, so nothing is
      // removed from a shard while it is being walked.
      ages.reserve(sessions_.size());
      sessions_.for_each_shared([&](const std::string& key, const StoredSession& s) { ages.emplace_back(s.used, key); });
      // The batch is 1/128 of the capacity, at least one, plus whatever the table holds beyond the
      // capacity, which can happen because the size check and the insert are separate steps. With
      // capacity 1000 and 1003 entries this gives 7 + 3 = 10, leaving 993 before the insert.
      const std::size_t evict = std::min(ages.size(), std::max<std::size_t>(1, session_capacity_ / 128) +
                                                          (ages.size() - std::min(ages.size(), session_capacity_)));
      // Moves the entries with the smallest recency numbers to the front without sorting the rest,
      // which is all the loop below needs.
      std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(evict - 1), ages.end());
      for (std::size_t i = 0; i < evict; ++i) sessions_.erase(ages[i].second);
    }
  }
  // The key is copied out beforehand because the session itself is moved in the next call.
  std::string id = session.id;
  // Saving restarts the lifetime by storing the current time as touched, and also makes the
  // session the most recently used.
  sessions_.insert_or_assign(std::move(id), StoredSession{std::move(session), at, ++use_counter_});
  co_return std::expected<void, SessionError>{};
}

// The returned pointer leads into the map, so it may be used only while the caller still holds the
// shard exclusively; the callers here do all their work inside with_shard_exclusive. Expiry is
// tested before the lease, so an expired session reports NotFound whatever lease was presented.
std::expected<MemorySessionStore::AuthorityEntry*, SessionError> MemorySessionStore::live_entry(
    AuthorityMap& map, std::string_view session_id, const SessionLease& lease, SessionClock::time_point at) const {
  auto it = map.find(session_id);
  if (it == map.end()) return std::unexpected(err(SessionError::Kind::NotFound, session_id));
  if (expired(it->second.touched, at)) {
    map.erase(it);
    return std::unexpected(err(SessionError::Kind::NotFound, session_id));
  }
  if (!lease_matches_session(it->second.lease, lease)) {
    // The error carries the generation the caller presented, not the stored one.
    return std::unexpected(err(SessionError::Kind::StaleLease, session_id, lease.generation));
  }
  return &it->second;
}

// Tells a session that has no projection yet from one whose bound projection differs from the
// presented one. An empty result means the projection matches.
std::optional<SessionError> MemorySessionStore::check_projection(const AuthorityEntry& e, std::string_view session_id,
                                                                 const AuthorityProjection& projection) {
  if (!e.projection) return err(SessionError::Kind::ProjectionNotBound, session_id);
  if (!projection_matches(*e.projection, projection)) return err(SessionError::Kind::ForgedProjection, session_id);
  return std::nullopt;
}

// Unlike save, this never evicts a live entry to make room: with 4096 unexpired authority sessions
// the creation is refused with Capacity.
std::expected<CreatedAuthoritySession, SessionError> MemorySessionStore::create_authority_session(
    const AuthorityRecord& record) {
  std::lock_guard create_lock(authority_create_mu_);
  auto at = now();
  if (authority_.size() >= kAuthorityCapacity) {
    authority_.for_each_shard_exclusive([&](auto& map) {
      std::erase_if(map, [&](const auto& kv) { return expired(kv.second.touched, at); });
    });
    if (authority_.size() >= kAuthorityCapacity) {
      return std::unexpected(err(SessionError::Kind::Capacity, "", kAuthorityCapacity));
    }
  }
  auto id = core::Uuid::new_v4();
  auto secret = mint_secret();
  if (!id || !secret) return std::unexpected(err(SessionError::Kind::Store, "no entropy for a session id or secret"));
  std::string session_id = id->hyphenated();
  SessionLease lease{*secret, 0};
  // A new session starts at generation 0 with no projection, so reading or transitioning it fails
  // with ProjectionNotBound until bind_authority_projection has run.
  authority_.insert_or_assign(session_id, AuthorityEntry{record, lease, std::nullopt, at});
  return CreatedAuthoritySession{std::move(session_id), lease};
}

// Binding again replaces the earlier projection, while the lease and its generation stay as they
// are. Success also restarts the entry's lifetime.
std::expected<BoundProjection, SessionError> MemorySessionStore::bind_authority_projection(std::string_view session_id,
                                                                                           const SessionLease& lease,
                                                                                           const AuthorityRecord& spec) {
  auto at = now();
  return authority_.with_shard_exclusive(session_id, [&](auto& map) -> std::expected<BoundProjection, SessionError> {
    auto found = live_entry(map, session_id, lease, at);
    if (!found) return std::unexpected(std::move(found.error()));
    AuthorityEntry& e = **found;
    // The secret is minted before the entry is changed, so a failure leaves the previous
    // projection bound.
    auto secret = mint_secret();
    if (!secret) return std::unexpected(err(SessionError::Kind::Store, "no entropy for a projection secret"));
    e.projection = AuthorityProjection{std::string(session_id), e.lease.generation, *secret, spec};
    e.touched = at;
    return BoundProjection{e.lease.generation, *e.projection};
  });
}

// Needs both the current lease and the bound projection. A refused call does not refresh touched,
// so failed attempts do not keep a session alive.
std::expected<AuthorityRecord, SessionError> MemorySessionStore::read_authority_session(
    std::string_view session_id, const SessionLease& lease, const AuthorityProjection& projection) {
  auto at = now();
  return authority_.with_shard_exclusive(session_id, [&](auto& map) -> std::expected<AuthorityRecord, SessionError> {
    auto found = live_entry(map, session_id, lease, at);
    if (!found) return std::unexpected(std::move(found.error()));
    AuthorityEntry& e = **found;
    if (auto bad = check_projection(e, session_id, projection)) return std::unexpected(std::move(*bad));
    e.touched = at;
    return e.record;
  });
}

// Works as a compare-and-swap on the record: the replacement is stored only if the current record
// equals the expected one. Checks and update share one hold of the shard, so of two callers
// presenting the same lease only one can succeed.
std::expected<AuthorityTransition, SessionError> MemorySessionStore::transition_authority_session(
    std::string_view session_id, const SessionLease& lease, const AuthorityProjection& projection,
    const AuthorityRecord& expected, const AuthorityRecord& replacement, const AuthorityRecord& successor_spec) {
  auto at = now();
  return authority_.with_shard_exclusive(session_id, [&](auto& map) -> std::expected<AuthorityTransition, SessionError> {
    auto found = live_entry(map, session_id, lease, at);
    if (!found) return std::unexpected(std::move(found.error()));
    AuthorityEntry& e = **found;
    if (auto bad = check_projection(e, session_id, projection)) return std::unexpected(std::move(*bad));
    if (e.record != expected) return std::unexpected(err(SessionError::Kind::RecordMismatch, session_id));
    // Both secrets must exist before the first assignment; otherwise a failure could leave a new
    // lease beside an old projection.
    auto lease_secret = mint_secret();
    auto projection_secret = mint_secret();
    if (!lease_secret || !projection_secret) {
      return std::unexpected(err(SessionError::Kind::Store, "no entropy for a lease or projection secret"));
    }
    // Lease and projection move to the next generation together, for example from 0 to 1. The
    // caller must go on with the returned pair, because the one it presented is no longer the
    // stored one.
    std::uint64_t generation = e.lease.generation + 1;
    e.lease = SessionLease{*lease_secret, generation};
    e.projection = AuthorityProjection{std::string(session_id), generation, *projection_secret, successor_spec};
    e.record = replacement;
    e.touched = at;
    return AuthorityTransition{e.lease, generation, *e.projection};
  });
}

// A header that is missing, empty or not plain ASCII does not end the search; the cookie is tried
// next. The id is only extracted here, and whether it exists is for the store to say.
std::optional<std::string> presented_session_id(const http::Headers& headers, const SessionConfig& config) {
  if (auto h = headers.get(config.header_name); h && !h->empty() && plain_ascii(*h)) return std::string(*h);
  auto cookie = headers.get("cookie");
  if (!cookie || !plain_ascii(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    auto semi = rest.find(';');
    // Without a further semicolon semi is npos and substr takes the whole remainder. For "a=1;
    // orlan_session=abc" the pieces are "a=1" and, once trimmed, "orlan_session=abc", which gives
    // "abc".
    std::string_view piece = trim(rest.substr(0, semi));
    // The size test makes the index on the next line valid, and requiring '=' right after the name
    // keeps "orlan_session2=x" from matching "orlan_session".
    if (piece.size() > config.cookie_name.size() && piece.starts_with(config.cookie_name) &&
        piece[config.cookie_name.size()] == '=') {
      std::string_view value = trim(piece.substr(config.cookie_name.size() + 1));
      // An empty value does not stop the loop, so with duplicate cookies the first non-empty one
      // wins.
      if (!value.empty()) return std::string(value);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Shared by all copies of a SessionWrites, hence the mutex: the handler's copy and the layer's
// copy reach the same list.
struct SessionWrites::State {
  mutable std::mutex mu;
  std::vector<Change> changes;
};

SessionWrites::SessionWrites() : state_(std::make_shared<State>()) {}

void SessionWrites::set(std::string key, core::Value value) {
  std::lock_guard lock(state_->mu);
  state_->changes.push_back({Change::Op::Set, std::move(key), std::move(value)});
}

void SessionWrites::remove(std::string key) {
  std::lock_guard lock(state_->mu);
  state_->changes.push_back({Change::Op::Remove, std::move(key), {}});
}

void SessionWrites::clear() {
  std::lock_guard lock(state_->mu);
  state_->changes.push_back({Change::Op::Clear, {}, {}});
}

// Reports whether changes were recorded, not whether they alter anything; setting a key to the
// value it already has still leads to a save.
bool SessionWrites::empty() const {
  std::lock_guard lock(state_->mu);
  return state_->changes.empty();
}

// Later changes act on the result of earlier ones: set a, clear, set b leaves only b. Values are
// copied, so the list stays intact.
void SessionWrites::apply_to(Session& session) const {
  std::lock_guard lock(state_->mu);
  for (const Change& c : state_->changes) {
    switch (c.op) {
      case Change::Op::Set: session.data.insert_or_assign(c.key, c.value); break;
      case Change::Op::Remove: session.data.erase(c.key); break;
      case Change::Op::Clear: session.data.clear(); break;
    }
  }
}

http::Layer session_layer(std::shared_ptr<const SessionConfig> config, std::shared_ptr<SessionBackend> store) {
  return [config, store](http::Handler inner) -> http::Handler {
    return [config, store, inner = std::move(inner)](http::Request req) -> awaitable<http::Response> {
      std::optional<Session> session;
      // A failed load and an unknown id are treated alike: the request goes on with a new session
      // under a fresh id, and the presented id is not adopted.
      if (auto id = presented_session_id(req.headers, *config)) {
        auto loaded = co_await store->load(std::move(*id));
        if (loaded && *loaded) session = std::move(**loaded);
      }
      const bool found = session.has_value();
      if (!session) {
        // A new session stays out of the store until a handler writes to it: requests that
        // never come back with the cookie leave nothing behind.
        auto id = core::Uuid::new_v4();
        if (!id) co_return to_response(OrlanError::internal("no entropy for a session id: " + id.error()));
        auto at = SessionClock::now();
        session = Session{id->hyphenated(), {}, at, at};
      }
      // Built now because the session is moved into the request extensions further down.
      std::string cookie;
      if (config->set_cookie) {
        cookie = config->cookie_name + "=" + session->id + "; Path=" + config->cookie_path + "; SameSite=" + config->same_site;
        if (config->http_only) cookie += "; HttpOnly";
        if (config->secure) cookie += "; Secure";
      }
      SessionWrites writes;
      // This copy keeps the id and serves as the base for the writes if no stored session can be
      // loaded after the handler has run.
      Session written = *session;
      req.extensions.insert(std::move(*session));
      // The extension is a copy that shares its list with writes, which is how the handler's
      // changes become visible here after the call.
      req.extensions.insert(writes);
      http::Response r = co_await inner(std::move(req));
      if (!writes.empty()) {
        // The changes go onto the session as stored now, so that a concurrent request's
        // save of other keys survives.
        if (found) {
          auto current = co_await store->load(written.id);
          if (current && *current) written = std::move(**current);
        }
        writes.apply_to(written);
        // Set on the saving path only, so a request without writes leaves the stored last_accessed
        // unchanged.
        written.last_accessed = SessionClock::now();
        auto saved = co_await store->save(std::move(written));
        if (!saved) {
          RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_orlan::session", "session save failed; answering 503",
                      {"error", saved.error().message()});
          // The handler's answer is discarded, since it may report a success that depends on the
          // lost changes.
          r = http::Response::json(503, R"({"error":"the session could not be saved","code":"SESSION_UNAVAILABLE"})");
          r.headers.set("retry-after", "1");
        }
      }
      // Sent for found and new sessions alike, also when nothing was saved; a client returning
      // with such an unsaved id is simply given another new session. A cookie text that is no
      // valid header value is left out.
      if (config->set_cookie && http::valid_header_value(cookie)) r.headers.set("set-cookie", cookie);
      co_return r;
    };
  };
}

}  // namespace rudivir::orlan::pipeline
