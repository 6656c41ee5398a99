/*
 * Keeps agent holds in memory from submission to a decision or expiry. A hold enters the pending
 * table through add and leaves it through decide, which files it as approved or rejected, or
 * through the sweep in pending_holds, which passes overdue holds to expire. There is no timer:
 * expiry happens when someone lists the pending holds and an attestation is attached. expire
 * builds a statement, signs it, reports it to the audit sink and stores an ExpiredHold. The sweep
 * holds the pending lock while expire takes the expired lock, so code holding the expired lock
 * must not wait for the pending one.
 */
#include "qorv/hold_queue.h"

#include <utility>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "qorv/canonical.h"
#include "qorv/tightening.h"

namespace rudivir::qorv {

namespace {

constexpr std::string_view kTarget = "qorv::human";

QorvError lock_failed(const core::async::AsyncError& e) { return QorvError::internal(std::string(e.message())); }

void warn(std::string_view message, std::initializer_list<core::LogField> fields) {
  // Checked first so that a disabled level costs no vector of fields.
  if (!core::log_enabled(core::LogLevel::Warn)) return;
  std::vector<core::LogField> all{{"message", message}};
  all.insert(all.end(), fields.begin(), fields.end());
  core::log_event(core::LogLevel::Warn, kTarget, message, all);
}

// Shared by the review summary and the "reviewed" member of the expiry statement, so a change here
// also changes what gets signed at expiry. A missing submitter is written as null rather than left
// out, which keeps the set of keys constant.
void write_summary(core::JsonWriter& w, const PendingHold& hold) {
  w.begin_object();
  w.key("agent_id");
  w.string(hold.agent_id);
  w.key("capability");
  w.string(action_type_text(hold.capability));
  w.key("reason");
  w.string(hold.reason);
  w.key("submitted_by");
  if (hold.submitted_by) {
    w.string(*hold.submitted_by);
  } else {
    w.null();
  }
  w.end_object();
}

core::JsonText parsed(const std::string& text) {
  // The writer's output is well-formed by construction.
  return *core::JsonText::parse(text);
}

}  // namespace

std::string_view expiry_disposition_text(ExpiryDisposition d) noexcept {
  return d == ExpiryDisposition::Deny ? "deny" : "escalate_to_senior";
}

// These texts go into the signed expiry statement as well as the audit metadata; another format
// would yield different signed bytes for the same instant.
std::string hold_time_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

core::JsonText hold_review_summary(const PendingHold& hold) {
  std::string out;
  core::JsonWriter w(out);
  write_summary(w, hold);
  return parsed(out);
}

// Builds the content that expire canonicalizes and signs. Whether the clock was verified is part
// of it, so the signature also covers how far `attested_at` can be relied on.
core::JsonText hold_expiry_statement(const PendingHold& hold, ExpiryDisposition disposition, core::Timestamp deadline,
                                     core::Timestamp attested_at, bool attested_at_verified) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("action");
  w.string("expire_hold");
  w.key("hold_id");
  w.string(hold.hold_id.hyphenated());
  w.key("agent_id");
  w.string(hold.agent_id);
  w.key("capability");
  w.string(action_type_text(hold.capability));
  w.key("disposition");
  w.string(expiry_disposition_text(disposition));
  w.key("deadline");
  w.string(hold_time_text(deadline));
  w.key("attested_at");
  w.string(hold_time_text(attested_at));
  w.key("attested_at_verified");
  w.boolean(attested_at_verified);
  w.key("reviewed");
  write_summary(w, hold);
  w.end_object();
  return parsed(out);
}

HoldQueue::HoldQueue(std::optional<ExpiryAttestation> attestation, std::shared_ptr<AuditSink> audit_sink)
    : attestation_(std::move(attestation)), audit_sink_(std::move(audit_sink)) {}

boost::asio::awaitable<std::expected<void, QorvError>> HoldQueue::add(PendingHold hold) {
  auto guard = co_await pending_lock_.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  // Copied out before the hold is moved into the table below.
  const core::Uuid id = hold.hold_id;
  // A known id is let through even when the table is full, because replacing an entry does not
  // make it grow.
  if (pending_.size() >= pending_bound_ && !pending_.contains(id)) {
    co_return std::unexpected(QorvError::internal(
        fmt::format("pending hold queue is full ({} holds); decide or expire holds first", pending_bound_)));
  }
  pending_.insert_or_assign(id, std::move(hold));
  co_return std::expected<void, QorvError>{};
}

boost::asio::awaitable<std::expected<DecidedHold, QorvError>> HoldQueue::decide(core::Uuid hold_id,
                                                                                HoldDecision decision,
                                                                                std::string decided_by,
                                                                                core::Timestamp decided_at) {
  // Declared outside the block so that the hold survives the erase while the pending lock is
  // released at the closing brace. The two locks are therefore taken one after the other and never
  // held together here.
  PendingHold hold;
  {
    auto guard = co_await pending_lock_.lock();
    if (!guard) co_return std::unexpected(lock_failed(guard.error()));
    auto it = pending_.find(hold_id);
    if (it == pending_.end()) {
      co_return std::unexpected(QorvError::internal(fmt::format("no pending hold {}", hold_id.hyphenated())));
    }
    hold = std::move(it->second);
    pending_.erase(it);
  }
  const bool approve = decision == HoldDecision::Approve;
  auto& lock = approve ? approved_lock_ : rejected_lock_;
  auto& table = approve ? approved_ : rejected_;
  const std::size_t bound = approve ? approved_bound_ : rejected_bound_;
  auto guard = co_await lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  // The empty test matters for a bound of 0, where the size test alone would pass and lead to
  // erasing end(). At 1000 entries with a bound of 1000, one is dropped and the insert below
  // brings the table back to 1000.
  if (!table.empty() && table.size() >= bound) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      // Age is judged by the decision time the caller supplied, not by insertion order. On a tie
      // the entry met first stays selected, and that order is unspecified in an unordered map.
      if (it->second.decided_at < oldest->second.decided_at) oldest = it;
    }
    // The id is turned into text before the erase, which invalidates `oldest`.
    const std::string evicted = oldest->first.hyphenated();
    table.erase(oldest);
    warn(approve ? "approved hold queue exceeded retention limit, evicted oldest entry"
                 : "rejected hold queue exceeded retention limit, evicted oldest entry",
         {{"max", static_cast<std::uint64_t>(bound)}, {"evicted_hold_id", evicted}});
  }
  DecidedHold decided{std::move(hold), std::move(decided_by), decided_at};
  // The table stores a copy, so the caller's result stays valid after a later eviction.
  table.insert_or_assign(hold_id, decided);
  co_return decided;
}

boost::asio::awaitable<std::expected<std::vector<DecidedHold>, QorvError>> HoldQueue::approved_holds() {
  // Passes on the awaitable without taking the lock itself. It refers to members of this queue, so
  // the queue must outlive it.
  return decided_list(approved_lock_, approved_);
}

boost::asio::awaitable<std::expected<std::vector<DecidedHold>, QorvError>> HoldQueue::rejected_holds() {
  return decided_list(rejected_lock_, rejected_);
}

boost::asio::awaitable<std::expected<std::vector<DecidedHold>, QorvError>> HoldQueue::decided_list(
    core::async::AsyncMutex& lock, const std::unordered_map<core::Uuid, DecidedHold>& table) {
  auto guard = co_await lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  // Entries are copied under the lock, giving the caller a snapshot. Their order is that of the
  // hash table, not of the decision times.
  std::vector<DecidedHold> out;
  out.reserve(table.size());
  for (const auto& [id, d] : table) out.push_back(d);
  co_return out;
}

boost::asio::awaitable<std::expected<std::size_t, QorvError>> HoldQueue::pending_count() {
  auto guard = co_await pending_lock_.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  // Counts overdue holds too, until a call to pending_holds has swept them.
  co_return pending_.size();
}

boost::asio::awaitable<std::expected<std::vector<ExpiredHold>, QorvError>> HoldQueue::expired_holds() {
  auto guard = co_await expired_lock_.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  std::vector<ExpiredHold> out;
  out.reserve(expired_.size());
  for (const auto& [_, hold] : expired_) out.push_back(hold);
  co_return out;
}

boost::asio::awaitable<std::expected<std::vector<PendingHold>, QorvError>> HoldQueue::pending_holds() {
  auto guard = co_await pending_lock_.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  // Without an attestation nothing expires, and overdue holds are listed like the others.
  if (attestation_) {
    // Read once, so the whole sweep judges deadlines against the same instant.
    const core::Timestamp now = attestation_->sweep_clock();
    // Ids are collected first because extracting entries inside the range loop would invalidate
    // its iterator.
    std::vector<core::Uuid> overdue;
    for (const auto& [id, hold] : pending_) {
      // A deadline equal to `now` already counts as passed: due at 12:00:00, a hold expires in a
      // sweep at exactly 12:00:00. A hold without a deadline never becomes overdue.
      if (hold.deadline && now >= *hold.deadline) overdue.push_back(id);
    }
    for (const auto& id : overdue) {
      // The hold leaves the pending table before any step that can fail, so trouble with the
      // clock, the signature or the audit sink cannot put it back among the holds open to
      // approval.
      auto node = pending_.extract(id);
      if (node.empty()) continue;
      // The awaitable is made in its own statement (the GCC 12 rule in core/async/race.h).
      auto expiring = expire(std::move(node.mapped()), now);
      auto done = co_await std::move(expiring);
      if (!done) co_return std::unexpected(done.error());
    }
  }
  std::vector<PendingHold> out;
  out.reserve(pending_.size());
  for (const auto& [_, hold] : pending_) out.push_back(hold);
  co_return out;
}

// Requires an attached attestation and a hold with a deadline; both are dereferenced without a
// test, and pending_holds checks them beforehand. It runs while the caller holds the pending lock,
// so it must not take that lock itself.
boost::asio::awaitable<std::expected<void, QorvError>> HoldQueue::expire(PendingHold hold, core::Timestamp now) {
  const std::string hold_id = hold.hold_id.hyphenated();
  // The sweep instant stands unless the trust clock both mints a token and verifies it. Either
  // failure is logged and the expiry goes on with `verified` false.
  core::Timestamp attested_at = now;
  bool verified = false;
  auto token = attestation_->trust_clock->mint();
  if (!token) {
    const std::string error = token.error().to_string();
    warn("attested clock could not mint during expiry; using sweep-clock instant (hold STILL disposed fail-closed, "
         "attested_at_verified=false)",
         {{"hold_id", hold_id}, {"error", error}});
  } else if (auto instant = attestation_->trust_clock->verify(*token); !instant) {
    const std::string error = instant.error().to_string();
    warn("attested clock verify failed during expiry; using sweep-clock instant (hold STILL disposed fail-closed, "
         "attested_at_verified=false)",
         {{"hold_id", hold_id}, {"error", error}});
  } else {
    attested_at = *instant;
    verified = true;
  }

  const core::Timestamp deadline = *hold.deadline;
  Signature64 signature{};
  // Built after the clock steps, since the statement must carry the final `attested_at` and
  // `verified`.
  auto canonical = canonicalize(hold_expiry_statement(hold, hold.disposition, deadline, attested_at, verified));
  if (canonical) {
    auto signed_bytes = sign(*attestation_->signing_key, *canonical);
    if (!signed_bytes) co_return std::unexpected(signed_bytes.error());
    signature = *signed_bytes;
  } else {
    const std::string error = canonical.error().to_string();
    warn("expiry payload canonical-encode failed; hold removed (denied) with an unverifiable signature "
         "(attested_at_verified=false)",
         {{"hold_id", hold_id}, {"error", error}});
    // Lowered so that the audit event and the stored record, both filled in below, do not claim a
    // verified time. `attested_at` keeps its value.
    verified = false;
  }

  if (audit_sink_) {
    AuditEvent event;
    event.event_id = "hold-expiry:" + hold_id;
    // The event carries the current system time, while the attested instant travels in the
    // metadata; the two can differ.
    event.timestamp = core::Timestamp::now();
    event.actor = hold.agent_id;
    event.action = "hold_auto_expired";
    event.resource = std::string(action_type_text(hold.capability));
    // The outcome is the same for denied and escalated holds; the "disposition" metadata tells
    // them apart.
    event.outcome = AuditEventOutcome::Blocked;
    // Writes the string through the JSON writer so that it is quoted and escaped before being
    // parsed into a metadata value.
    auto text = [](std::string_view s) {
      std::string out;
      core::JsonWriter w(out);
      w.string(s);
      return parsed(out);
    };
    event.metadata.emplace("disposition", text(expiry_disposition_text(hold.disposition)));
    event.metadata.emplace("hold_id", text(hold_id));
    event.metadata.emplace("deadline", text(hold_time_text(deadline)));
    event.metadata.emplace("attested_at", text(hold_time_text(attested_at)));
    // Parsed from the bare literal, which makes the value a JSON boolean and not a string.
    event.metadata.emplace("attested_at_verified", parsed(verified ? "true" : "false"));
    event.metadata.emplace("expiry_signature", text(to_hex(signature)));
    // Own statement, as above.
    auto appending = audit_sink_->append(std::move(event));
    auto appended = co_await std::move(appending);
    // A failed append is logged and not returned, so the hold is still recorded below and the
    // sweep moves on to the next one.
    if (!appended) {
      const std::string error = appended.error().to_string();
      warn("failed to append auto-expiry audit event; hold remains disposed", {{"hold_id", hold_id}, {"error", error}});
    }
  }

  {
    auto guard = co_await expired_lock_.lock();
    if (!guard) co_return std::unexpected(lock_failed(guard.error()));
    // Same eviction scheme as in decide, but age is measured by `attested_at`, which may be a
    // trust clock instant or the sweep instant.
    if (!expired_.empty() && expired_.size() >= expired_bound_) {
      auto oldest = expired_.begin();
      for (auto it = expired_.begin(); it != expired_.end(); ++it) {
        if (it->second.attested_at < oldest->second.attested_at) oldest = it;
      }
      const std::string evicted = oldest->first.hyphenated();
      expired_.erase(oldest);
      warn("expired hold queue exceeded retention limit, evicted oldest entry",
           {{"max", static_cast<std::uint64_t>(expired_bound_)}, {"evicted_hold_id", evicted}});
    }
    expired_.insert_or_assign(hold.hold_id, ExpiredHold{hold.agent_id, hold.hold_id, signature, deadline, attested_at,
                                                        hold.disposition, verified, hold.capability});
  }
  warn("hold auto-expired past deadline (fail-safe disposition applied)",
       {{"hold_id", hold_id}, {"disposition", expiry_disposition_text(hold.disposition)}});
  co_return std::expected<void, QorvError>{};
}

}  // namespace rudivir::qorv
