// Holds: agent actions waiting for a human decision. A hold whose deadline passes is
// removed fail-safe (denied or escalated, never approved) when the pending holds are
// listed; the expiry is attested by a trust clock, signed, reported to an audit sink and
// remembered in a bounded map. Failures only weaken that evidence; an overdue hold never
// stays pending.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.h"
#include "core/json_text.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/clock.h"
#include "qorv/field_forms.h"
#include "qorv/keys.h"
#include "qorv/lineage_records.h"
#include "qorv/reasoning_trace.h"
#include "qorv/trust_clock.h"

namespace rudivir::qorv {

enum class ExpiryDisposition : std::uint8_t { Deny, EscalateToSenior };
// "deny", "escalate_to_senior".
std::string_view expiry_disposition_text(ExpiryDisposition d) noexcept;

struct PendingHold {
  std::string agent_id;
  std::string reason;
  std::optional<ReasoningTrace> reasoning_trace;
  std::optional<std::string> submitted_by;
  core::Uuid hold_id;
  core::Timestamp created_at;
  std::optional<core::Timestamp> deadline;
  ExpiryDisposition disposition = ExpiryDisposition::Deny;
  ActionType capability = ActionType::LlmCall;
};

struct ExpiredHold {
  std::string agent_id;
  core::Uuid hold_id;
  Signature64 expiry_signature{};
  core::Timestamp deadline;
  core::Timestamp attested_at;
  ExpiryDisposition disposition = ExpiryDisposition::Deny;
  bool attested_at_verified = false;
  ActionType capability = ActionType::LlmCall;
};

// RFC 3339 with "+00:00" and the fewest fraction digits (none, 3, 6 or 9).
std::string hold_time_text(core::Timestamp t);
core::JsonText hold_review_summary(const PendingHold& hold);
core::JsonText hold_expiry_statement(const PendingHold& hold, ExpiryDisposition disposition, core::Timestamp deadline,
                                     core::Timestamp attested_at, bool attested_at_verified);

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual boost::asio::awaitable<std::expected<void, QorvError>> append(AuditEvent event) = 0;
};

struct ExpiryAttestation {
  Clock sweep_clock;
  std::shared_ptr<const KeyPair> signing_key;
  std::shared_ptr<TrustClock> trust_clock;
};

// A hold a human decided on, kept after it left the pending table.
struct DecidedHold {
  PendingHold hold;
  std::string decided_by;
  core::Timestamp decided_at;
};

enum class HoldDecision : std::uint8_t { Approve, Reject };

// Each of the four tables (pending, expired, approved, rejected) holds at most this many.
inline constexpr std::size_t kHoldTableBound = 1000;
inline constexpr std::size_t kExpiredHoldBound = kHoldTableBound;

class HoldQueue {
 public:
  explicit HoldQueue(std::optional<ExpiryAttestation> attestation = std::nullopt,
                     std::shared_ptr<AuditSink> audit_sink = nullptr);

  // Queues a hold (replacing one with the same id). A full pending table refuses a new id
  // rather than drop a hold that waits for a human.
  boost::asio::awaitable<std::expected<void, QorvError>> add(PendingHold hold);
  // Moves a pending hold to the approved or rejected table, evicting that table's oldest
  // decision when it is full. An unknown id is an Internal
  // "no pending hold <id>" error and changes nothing.
  boost::asio::awaitable<std::expected<DecidedHold, QorvError>> decide(core::Uuid hold_id, HoldDecision decision,
                                                                       std::string decided_by,
                                                                       core::Timestamp decided_at);
  boost::asio::awaitable<std::expected<std::vector<DecidedHold>, QorvError>> approved_holds();
  boost::asio::awaitable<std::expected<std::vector<DecidedHold>, QorvError>> rejected_holds();
  // Never sweeps.
  boost::asio::awaitable<std::expected<std::size_t, QorvError>> pending_count();
  // Expires every overdue hold first (when an attestation is attached), then lists the rest.
  boost::asio::awaitable<std::expected<std::vector<PendingHold>, QorvError>> pending_holds();
  boost::asio::awaitable<std::expected<std::vector<ExpiredHold>, QorvError>> expired_holds();

 private:
  boost::asio::awaitable<std::expected<void, QorvError>> expire(PendingHold hold, core::Timestamp now);
  static boost::asio::awaitable<std::expected<std::vector<DecidedHold>, QorvError>> decided_list(
      core::async::AsyncMutex& lock, const std::unordered_map<core::Uuid, DecidedHold>& table);

  std::optional<ExpiryAttestation> attestation_;
  std::shared_ptr<AuditSink> audit_sink_;
  core::async::AsyncMutex pending_lock_;
  std::unordered_map<core::Uuid, PendingHold> pending_;
  core::async::AsyncMutex expired_lock_;
  std::unordered_map<core::Uuid, ExpiredHold> expired_;
  std::size_t expired_bound_ = kExpiredHoldBound;
  // Each table behind its own lock, so a decision never waits on a sweep.
  std::size_t pending_bound_ = kHoldTableBound;
  core::async::AsyncMutex approved_lock_;
  std::unordered_map<core::Uuid, DecidedHold> approved_;
  std::size_t approved_bound_ = kHoldTableBound;
  core::async::AsyncMutex rejected_lock_;
  std::unordered_map<core::Uuid, DecidedHold> rejected_;
  std::size_t rejected_bound_ = kHoldTableBound;
};

}  // namespace rudivir::qorv
