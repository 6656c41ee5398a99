// The governance audit trail: one TieredAuditEvent per decision, routed by the
// actor's posture tier to at most one store per tier (JSON-lines files or
// memory), dispatched by verdict zone (flagged events are also kept in a
// session buffer), and verified per envelope as a hash chain.
//
//   auto router = build_default_memory();                    // four memory stores
//   auto event = TieredAuditEvent::from_verdict(verdict, TrustPostureLevel::Supervised);
//   router->append(*event);                                   // zone2_guardian
//   verify_envelope_chain_events("env", *router->events_for_envelope("env"));
//
// A file store's line: the event's JSON with no whitespace, then a line feed;
// tenant_id and signature always (null when absent), envelope_id, sequence,
// prev_hash and agent_id only when not at their defaults. Reading tolerates an
// unparseable line only as the last non-empty one (a crash's torn append);
// anything after it makes the file corrupt.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "zelk/posture.h"
#include "zelk/verdict.h"

namespace rudivir::zelk {

enum class PostureTier : std::uint8_t { Zone1Pseudo = 0, Zone2Guardian = 1, Zone3Cognate = 2, Zone4Delegated = 3 };
inline constexpr std::array<PostureTier, 4> kPostureTiers{PostureTier::Zone1Pseudo, PostureTier::Zone2Guardian,
                                                          PostureTier::Zone3Cognate, PostureTier::Zone4Delegated};

// "zone1_pseudo" ... "zone4_delegated".
std::string_view tier_text(PostureTier tier) noexcept;
// pseudo_agent -> zone 1, supervised -> 2, shared_planning and continuous_insight -> 3, delegated -> 4.
PostureTier tier_for_posture(TrustPostureLevel posture) noexcept;
// "AutoApproved" ... "Blocked": the zone as records write it.
std::string_view zone_record_text(GradientZone zone) noexcept;

inline constexpr std::string_view kGenesisPrevHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct TieredAuditEvent {
  std::string event_id;
  std::string timestamp;
  std::string role_address;
  TrustPostureLevel posture = TrustPostureLevel::PseudoAgent;
  std::string action;
  GradientZone zone = GradientZone::Blocked;
  std::string reason;
  PostureTier tier = PostureTier::Zone1Pseudo;
  std::optional<std::string> tenant_id;
  std::optional<std::string> signature;
  std::string envelope_id;
  std::uint64_t sequence = 0;
  std::string prev_hash = std::string(kGenesisPrevHash);
  std::optional<std::string> agent_id;

  // A fresh random event id and the current time (six fractional digits,
  // +00:00); the tier from the posture; no envelope, sequence 0, genesis
  // previous hash. Fails only when the entropy source does.
  static std::expected<TieredAuditEvent, std::string> from_verdict(const ZelkGovernanceVerdict& verdict,
                                                                   TrustPostureLevel posture);

  friend bool operator==(const TieredAuditEvent&, const TieredAuditEvent&) = default;
};

struct AuditError {
  enum class Kind : std::uint8_t {
    Io,
    Serialization,
    Sqlite,
    NoStoreForTier,
    NoSqliteRuntime,
    Config,
    Conformance,
    Verification,
  };
  Kind kind = Kind::Io;
  std::string text;
  PostureTier tier = PostureTier::Zone1Pseudo;  // NoStoreForTier

  static AuditError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AuditError verification(std::string text) { return {Kind::Verification, std::move(text)}; }
  static AuditError config(std::string text) { return {Kind::Config, std::move(text)}; }

  // "audit I/O error: ...", "no store configured for tier zone4_delegated", ...
  std::string message() const;
  friend bool operator==(const AuditError&, const AuditError&) = default;
};

// The line a file store writes for an event (without its line feed).
std::string audit_event_to_json(const TieredAuditEvent& event);
std::expected<TieredAuditEvent, core::JsonError> audit_event_from_json(std::string_view text);

class TieredAuditStore {
 public:
  virtual ~TieredAuditStore() = default;
  virtual PostureTier tier() const noexcept = 0;
  virtual std::expected<void, AuditError> append(const TieredAuditEvent& event) = 0;
  // The same, for an event the caller no longer needs: a store that keeps events takes it over.
  virtual std::expected<void, AuditError> append(TieredAuditEvent&& event) {
    const TieredAuditEvent& kept = event;
    return append(kept);
  }
  virtual std::expected<std::size_t, AuditError> count() const = 0;
  // Append order.
  virtual std::expected<std::vector<TieredAuditEvent>, AuditError> events() const = 0;
  // Calls `visit` on each event in append order without copying them out; a
  // memory store holds its lock meanwhile. An error may come after some visits.
  virtual std::expected<void, AuditError> for_each_event(
      const std::function<void(const TieredAuditEvent&)>& visit) const = 0;
};

class MemoryAuditStore final : public TieredAuditStore {
 public:
  explicit MemoryAuditStore(PostureTier tier) : tier_(tier) {}
  PostureTier tier() const noexcept override { return tier_; }
  std::expected<void, AuditError> append(const TieredAuditEvent& event) override;
  std::expected<void, AuditError> append(TieredAuditEvent&& event) override;
  std::expected<std::size_t, AuditError> count() const override;
  std::expected<std::vector<TieredAuditEvent>, AuditError> events() const override;
  std::expected<void, AuditError> for_each_event(
      const std::function<void(const TieredAuditEvent&)>& visit) const override;

 private:
  PostureTier tier_;
  mutable std::mutex mutex_;
  std::vector<TieredAuditEvent> events_;
};

// One JSON-lines file per tier in a directory; zone 4 needs row signatures a
// plain file cannot give, so it is refused. Every append reaches stable storage
// before it returns.
class FileAuditStore final : public TieredAuditStore {
 public:
  // Creates the tier's file when missing and tightens it to 0600 (a failure
  // there is only a warning).
  static std::expected<std::shared_ptr<FileAuditStore>, AuditError> open_for_tier(const std::string& directory,
                                                                                 PostureTier tier);
  // "zone1-pseudo.jsonl", "zone2-guardian.jsonl", "zone3-cognate.jsonl"; none for zone 4.
  static std::optional<std::string_view> file_name(PostureTier tier) noexcept;

  PostureTier tier() const noexcept override { return tier_; }
  const std::string& path() const noexcept { return path_; }
  using TieredAuditStore::append;
  std::expected<void, AuditError> append(const TieredAuditEvent& event) override;
  std::expected<std::size_t, AuditError> count() const override;
  std::expected<std::vector<TieredAuditEvent>, AuditError> events() const override;
  std::expected<void, AuditError> for_each_event(
      const std::function<void(const TieredAuditEvent&)>& visit) const override;

  FileAuditStore(std::string path, PostureTier tier) : path_(std::move(path)), tier_(tier) {}

 private:
  std::string path_;
  PostureTier tier_;
  std::mutex mutex_;
};

// At most one store per tier; appends to a tier without one are dropped and counted.
class TieredAuditRouter {
 public:
  TieredAuditRouter() = default;
  void set_store(PostureTier tier, std::shared_ptr<TieredAuditStore> store);
  const std::shared_ptr<TieredAuditStore>& store(PostureTier tier) const noexcept;

  std::expected<void, AuditError> append(const TieredAuditEvent& event) const;
  // The same, handing the event over to its store.
  std::expected<void, AuditError> append(TieredAuditEvent&& event) const;
  std::uint64_t dropped_count() const;
  // The envelope's events from every store (tier order, first copy of an
  // event id wins), sorted by sequence, then timestamp text.
  std::expected<std::vector<TieredAuditEvent>, AuditError> events_for_envelope(std::string_view envelope_id) const;
  // Each store's events in tier order, without copies (see TieredAuditStore::for_each_event).
  std::expected<void, AuditError> for_each_event(const std::function<void(const TieredAuditEvent&)>& visit) const;

 private:
  // The store of the event's tier (the append logged), or null when the tier has none (the
  // drop counted and logged).
  TieredAuditStore* store_for(const TieredAuditEvent& event) const;

  std::array<std::shared_ptr<TieredAuditStore>, 4> stores_;
  mutable std::mutex dropped_mutex_;
  mutable std::uint64_t dropped_ = 0;
};

// Four memory stores, one per tier.
std::shared_ptr<TieredAuditRouter> build_default_memory();

struct ChainVerification {
  enum class Kind : std::uint8_t { NotDetermined, Verified };
  Kind kind = Kind::NotDetermined;
  std::uint64_t count = 0;  // Verified

  friend bool operator==(const ChainVerification&, const ChainVerification&) = default;
};

// The canonical audit-anchor pre-image of an event (its chain link).
std::expected<std::string, AuditError> anchor_preimage_for_event(const TieredAuditEvent& event);
// Walks events in chain order: same envelope, sequences 0, 1, ..., the first
// with the genesis previous hash, each later one carrying its predecessor's
// anchor hash. No events: NotDetermined.
std::expected<ChainVerification, AuditError> verify_envelope_chain_events(std::string_view envelope_id,
                                                                          const std::vector<TieredAuditEvent>& events);

enum class DispatchTier : std::uint8_t { Tier1Ephemeral, Tier2SessionBuffered, Tier3SynchronousDurable };
// "tier1_ephemeral", "tier2_session_buffered", "tier3_synchronous_durable".
std::string_view dispatch_tier_label(DispatchTier tier) noexcept;

// Routes events by their tier and keeps flagged ones in a session buffer of at
// most 10000 (the 1000 oldest go when it overflows; they were already stored).
//
// Each envelope's events form one hash chain: a new event id gets the envelope's
// next sequence number and its predecessor's anchor hash (the genesis hash
// first), a repeated event id the link of its first copy. The chain's tip moves
// only when the append succeeds.
class ZelkTieredAuditDispatcher {
 public:
  static constexpr std::size_t kBufferCap = 10000;
  static constexpr std::size_t kEvictionBatch = 1000;

  explicit ZelkTieredAuditDispatcher(std::shared_ptr<TieredAuditRouter> router) : router_(std::move(router)) {}

  // The event's sequence number and previous hash are set here (see above).
  std::expected<DispatchTier, AuditError> dispatch(TieredAuditEvent event, GradientZone zone);
  std::size_t flush_session();
  std::size_t session_buffer_size() const;
  std::uint64_t evicted_count() const;
  std::expected<ChainVerification, AuditError> verify_envelope_chain(std::string_view envelope_id) const;
  const std::shared_ptr<TieredAuditRouter>& router() const noexcept { return router_; }

 private:
  struct Link {
    std::uint64_t sequence = 0;
    std::string prev_hash;
  };
  struct Chain {
    std::uint64_t next_sequence = 0;
    std::string tip = std::string(kGenesisPrevHash);
    std::map<std::string, Link, std::less<>> links;  // by event id
  };

  std::shared_ptr<TieredAuditRouter> router_;
  std::mutex chain_mutex_;
  std::map<std::string, Chain, std::less<>> chains_;  // by envelope id
  mutable std::mutex buffer_mutex_;
  std::vector<TieredAuditEvent> buffer_;
  mutable std::mutex evicted_mutex_;
  std::uint64_t evicted_ = 0;
};

}  // namespace rudivir::zelk
