// Server-side sessions: the session layer (id from a header or a cookie, loaded or newly
// started, handed to handlers as a request extension, sent back as a cookie), the store
// interface it runs on, and the in-memory store with expiry, a capacity bound and the
// authority sessions (an identity record under an exclusive, rotating custody lease).
//
// A session reaches the store only when a handler writes to it through SessionWrites:
//
//   r.post("/login", [](Request req) -> awaitable<Response> {
//     req.extensions.get<SessionWrites>()->set("user", core::Value("ada"));
//     co_return Response::text(200, "welcome");   // saved after this; 503 if the save fails
//   });
#pragma once

#include "core/sharded_map.h"
#include "core/value.h"
#include "orlan/authority.h"
#include "orlan/router.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::orlan::pipeline {

using SessionClock = std::chrono::system_clock;

struct Session {
  std::string id;
  std::map<std::string, core::Value> data;
  SessionClock::time_point created_at;
  SessionClock::time_point last_accessed;
};

class SessionError {
 public:
  enum class Kind : std::uint8_t {
    Store,
    NotFound,
    CustodyHeld,
    StaleLease,
    ForgedProjection,
    ProjectionNotBound,
    RecordMismatch,
    Capacity,
  };
  Kind kind;
  std::string text;  // detail or session id
  std::uint64_t number = 0;  // the presented generation, or the capacity bound

  std::string message() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // Nothing when the id is unknown or expired.
  virtual boost::asio::awaitable<std::expected<std::optional<Session>, SessionError>> load(std::string id) = 0;
  virtual boost::asio::awaitable<std::expected<void, SessionError>> save(Session session) = 0;
};

using AuthorityRecord = std::map<std::string, std::string>;

struct CreatedAuthoritySession {
  std::string session_id;
  SessionLease lease;
};

struct BoundProjection {
  std::uint64_t generation = 0;
  AuthorityProjection projection;
};

struct AuthorityTransition {
  SessionLease lease;
  std::uint64_t generation = 0;
  AuthorityProjection projection;
};

// The changes a handler makes to its request's session (a request extension set by the
// session layer; copies share one list). The layer applies them once the handler has
// answered, to the session as the store holds it then, and saves it; a request that changes
// nothing saves nothing.
class SessionWrites {
 public:
  SessionWrites();
  void set(std::string key, core::Value value);
  void remove(std::string key);
  void clear();
  bool empty() const;
  // Applies the changes in the order they were made.
  void apply_to(Session& session) const;

 private:
  struct Change {
    enum class Op : std::uint8_t { Set, Remove, Clear } op;
    std::string key;
    core::Value value;
  };
  struct State;
  std::shared_ptr<State> state_;
};

// Plain sessions past the capacity push out the least recently used plain sessions (loading
// or saving one counts as use); authority sessions live in their own table and are never
// pushed out by them.
class MemorySessionStore : public SessionBackend {
 public:
  static constexpr std::size_t kAuthorityCapacity = 4096;
  static constexpr std::size_t kDefaultSessionCapacity = 100000;
  using Clock = std::function<SessionClock::time_point()>;

  explicit MemorySessionStore(std::chrono::seconds ttl = std::chrono::seconds(3600),
                              std::size_t session_capacity = kDefaultSessionCapacity, Clock clock = {});

  boost::asio::awaitable<std::expected<std::optional<Session>, SessionError>> load(std::string id) override;
  // A new id beyond the capacity first sweeps expired sessions, then evicts the least
  // recently used ones. Errors: Store when the capacity is 0.
  boost::asio::awaitable<std::expected<void, SessionError>> save(Session session) override;
  std::size_t session_count() const { return sessions_.size(); }

  std::expected<CreatedAuthoritySession, SessionError> create_authority_session(const AuthorityRecord& record);
  std::expected<BoundProjection, SessionError> bind_authority_projection(std::string_view session_id,
                                                                         const SessionLease& lease,
                                                                         const AuthorityRecord& spec);
  std::expected<AuthorityRecord, SessionError> read_authority_session(std::string_view session_id,
                                                                      const SessionLease& lease,
                                                                      const AuthorityProjection& projection);
  std::expected<AuthorityTransition, SessionError> transition_authority_session(
      std::string_view session_id, const SessionLease& lease, const AuthorityProjection& projection,
      const AuthorityRecord& expected, const AuthorityRecord& replacement, const AuthorityRecord& successor_spec);
  std::size_t authority_count() const { return authority_.size(); }

 private:
  struct StoredSession {
    Session session;
    SessionClock::time_point touched;
    std::uint64_t used = 0;  // recency order of loads and saves
  };
  struct AuthorityEntry {
    AuthorityRecord record;
    SessionLease lease;
    std::optional<AuthorityProjection> projection;
    SessionClock::time_point touched;
  };
  using AuthorityMap = core::ShardedMap<std::string, AuthorityEntry>::Map;
  // The entry under a current lease, removing it when it has expired.
  std::expected<AuthorityEntry*, SessionError> live_entry(AuthorityMap& map, std::string_view session_id,
                                                          const SessionLease& lease, SessionClock::time_point at) const;
  static std::optional<SessionError> check_projection(const AuthorityEntry& e, std::string_view session_id,
                                                      const AuthorityProjection& projection);
  SessionClock::time_point now() const;
  bool expired(SessionClock::time_point touched, SessionClock::time_point at) const;

  std::chrono::seconds ttl_;
  std::size_t session_capacity_;
  Clock clock_;
  std::atomic<std::uint64_t> use_counter_{0};
  core::ShardedMap<std::string, StoredSession> sessions_;
  core::ShardedMap<std::string, AuthorityEntry> authority_;
  // Creations count, sweep and insert one at a time, so concurrent ones never pass the
  // bound together (other operations only remove entries).
  std::mutex authority_create_mu_;
};

struct SessionConfig {
  std::string cookie_name = "orlan_session";
  std::string header_name = "X-Session-Id";
  std::string cookie_path = "/";
  std::string same_site = "Lax";
  bool set_cookie = true;
  bool http_only = true;
  bool secure = false;
};

// The id a request presents: the session header first, then the session cookie.
std::optional<std::string> presented_session_id(const http::Headers& headers, const SessionConfig& config);

http::Layer session_layer(std::shared_ptr<const SessionConfig> config, std::shared_ptr<SessionBackend> store);

}  // namespace rudivir::orlan::pipeline
