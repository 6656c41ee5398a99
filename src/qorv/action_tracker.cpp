/*
 * Turns one reported action into a signed JSON record, remembers it, adds it to the usage totals
 * and passes it to the evidence store. Both public recording calls go through record_one, which
 * gathers an EvidenceParts, signs its canonical form, writes the final record with the same
 * writer, changes the shared state under state_lock_ and only then awaits the store. A failure
 * before the lock leaves records and totals untouched; a store failure comes after both have
 * changed. The query methods take their answers under that same lock.
 */
#include "qorv/action_tracker.h"

#include <array>
#include <utility>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "qorv/canonical.h"

namespace rudivir::qorv {

namespace {

// Success is written as a bare string and its text is not read; the other kinds become an object
// with one member, such as {"Failure":"text"}, closed by the shared lines after the switch.
void write_outcome(core::JsonWriter& w, const ActionOutcome& outcome) {
  switch (outcome.kind()) {
    case ActionOutcome::Kind::Success: w.string("Success"); return;
    case ActionOutcome::Kind::Failure: w.begin_object(); w.key("Failure"); break;
    case ActionOutcome::Kind::Partial: w.begin_object(); w.key("Partial"); break;
  }
  w.string(outcome.text());
  w.end_object();
}

// Both forms share everything but the timestamp's zone and the signature member.
std::string write_record(const EvidenceParts& p, core::Rfc3339Zone zone, const Signature64* signature) {
  // Members are written by hand in ascending name order, which the signed form relies on, so a new
  // member must go in at its sorted place, also inside resource_consumed.
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("action_details");
  // Inserted as JSON, not as a quoted string, so details must already hold one complete JSON
  // value.
  w.raw(p.details->text());
  w.key("action_type");
  w.string(tracked_action_type_name(p.action_type));
  w.key("agent_id");
  w.string(p.agent_id);
  w.key("outcome");
  write_outcome(w, *p.outcome);
  w.key("parent_record_id");
  // A missing parent is written as null instead of being left out, so the signature covers its
  // absence too.
  if (p.parent_record_id) {
    w.string(p.parent_record_id->hyphenated());
  } else {
    w.null();
  }
  w.key("record_id");
  w.string(p.record_id.hyphenated());
  w.key("resource_consumed");
  w.begin_object();
  w.key("api_calls_made");
  w.u64(p.resources.api_calls_made);
  w.key("duration_ms");
  w.u64(p.resources.duration_ms);
  w.key("estimated_cost_microdollars");
  if (p.resources.estimated_cost_microdollars) {
    w.u64(*p.resources.estimated_cost_microdollars);
  } else {
    w.null();
  }
  w.key("tokens_used");
  w.u64(p.resources.tokens_used);
  w.end_object();
  // The signature cannot cover itself: the signing payload passes null here. Checking a record
  // therefore means dropping this member and writing the timestamp with "+00:00" again.
  if (signature != nullptr) {
    w.key("signature");
    w.string(to_hex(*signature));
  }
  w.key("timestamp");
  w.string(core::format_rfc3339(p.timestamp, core::Rfc3339Fraction::Auto, zone));
  w.end_object();
  return out;
}

}  // namespace

// The enum's value is the index, so the names must stay in the order of TrackedActionType, and a
// new kind needs its name added here as well.
std::string_view tracked_action_type_name(TrackedActionType type) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"LlmCall",       "ToolCall",        "DataAccess",
                                                          "SubAgentSpawn", "UserInteraction", "PolicyDecision"};
  return kNames[static_cast<std::size_t>(type)];
}

// write_record writes its members in key order around details that are a JsonText.
std::expected<std::string, QorvError> evidence_signing_payload(const EvidenceParts& parts) {
  return canonicalize_written(write_record(parts, core::Rfc3339Zone::PlusZero, nullptr));
}

core::JsonText evidence_record_json(const EvidenceParts& parts, const Signature64& signature) {
  return core::JsonText::from_normalised(write_record(parts, core::Rfc3339Zone::Z, &signature));
}

boost::asio::awaitable<std::expected<void, QorvError>> LedgerEvidenceStore::store_evidence(
    const core::JsonText& record) {
  // A named value, not a temporary inside the co_await: GCC 12 copies a temporary
  // coroutine argument bytewise and destroys it twice, which corrupts the heap.
  LedgerEntryContent evidence = EvidenceContent{record};
  // The evidence entry holds its own copy of the record's reference or text, and an error from the
  // ledger reaches the caller unchanged.
  auto appended = co_await ledger_->append(std::move(evidence));
  if (!appended) co_return std::unexpected(std::move(appended.error()));
  co_return std::expected<void, QorvError>{};
}

ActionTracker::ActionTracker(std::string agent_id, KeyPair keys, std::shared_ptr<EvidenceStore> store, Clock clock)
    : agent_id_(std::move(agent_id)), keys_(std::move(keys)), store_(std::move(store)), clock_(std::move(clock)) {}

// Both checks run before anything is moved into the tracker, so record_one can use store_ without
// testing it for null.
std::expected<std::unique_ptr<ActionTracker>, QorvError> ActionTracker::create(std::string agent_id, KeyPair keys,
                                                                                std::shared_ptr<EvidenceStore> store,
                                                                                Clock clock) {
  if (agent_id.empty()) return std::unexpected(QorvError::invalid_configuration("agent_id must not be empty"));
  if (!store) return std::unexpected(QorvError::invalid_configuration("evidence store is required"));
  // The constructor is private, out of reach of std::make_unique, and the mutex member makes a
  // tracker immovable, so it is handed out by pointer.
  return std::unique_ptr<ActionTracker>(
      new ActionTracker(std::move(agent_id), std::move(keys), std::move(store), std::move(clock)));
}

boost::asio::awaitable<std::expected<core::JsonText, QorvError>> ActionTracker::record_action(
    TrackedActionType type, core::JsonText details, ActionOutcome outcome, ResourceConsumption resources,
    std::optional<core::Uuid> parent_record_id) {
  // Lives in this coroutine's frame, so the pointer given to record_one stays valid while that
  // call is suspended; it is filled only on success.
  core::JsonText record;
  // The awaitable is built in its own statement (GCC 12 and coroutine temporaries).
  auto pending = record_one(type, std::move(details), std::move(outcome), resources, parent_record_id, &record);
  auto stamp = co_await std::move(pending);
  if (!stamp) co_return std::unexpected(std::move(stamp.error()));
  co_return record;
}

boost::asio::awaitable<std::expected<EvidenceStamp, QorvError>> ActionTracker::record_action_stamped(
    TrackedActionType type, core::JsonText details, ActionOutcome outcome, ResourceConsumption resources,
    std::optional<core::Uuid> parent_record_id) {
  // Not a coroutine itself: it returns record_one's awaitable directly, and the null pointer means
  // that no record is handed back.
  return record_one(type, std::move(details), std::move(outcome), resources, parent_record_id, nullptr);
}

boost::asio::awaitable<std::expected<EvidenceStamp, QorvError>> ActionTracker::record_one(
    TrackedActionType type, core::JsonText details, ActionOutcome outcome, ResourceConsumption resources,
    std::optional<core::Uuid> parent_record_id, core::JsonText* record_out) {
  auto id = new_record_id();
  if (!id) co_return std::unexpected(id.error());
  // The parts only borrow agent_id_, details and outcome; the last two are parameters kept in this
  // coroutine's frame. The clock is read once, so the signed payload and the record carry the same
  // instant.
  EvidenceParts parts{*id, agent_id_, type, &details, &outcome, resources, clock_(), parent_record_id};
  auto payload = evidence_signing_payload(parts);
  if (!payload) co_return std::unexpected(payload.error());
  auto signature = sign(keys_, *payload);
  if (!signature) co_return std::unexpected(signature.error());
  core::JsonText record = evidence_record_json(parts, *signature);

  // The kept copy is made, and an evicted record freed, outside the lock: threads
  // recording at once queue for it. The totals take the action here, whatever the store
  // then answers, so that usage can never be under-counted.
  core::JsonText kept = record;
  std::optional<core::JsonText> evicted;
  {
    std::lock_guard guard(state_lock_);
    // Making room before the push keeps the deque at no more than kTrackerRetentionLimit records.
    // Eviction takes nothing off the totals, which go on counting evicted actions.
    if (records_.size() >= kTrackerRetentionLimit) {
      evicted.emplace(std::move(records_.front()));
      records_.pop_front();
    }
    records_.push_back(std::move(kept));
    usage_.total_tokens += resources.tokens_used;
    usage_.api_calls += resources.api_calls_made;
    // Whole seconds, rounded up: 1 ms already counts as a second.
    usage_.execution_secs += resources.duration_ms / 1000 + (resources.duration_ms % 1000 != 0 ? 1 : 0);
    if (type == TrackedActionType::LlmCall) ++usage_.model_calls;
    if (type == TrackedActionType::ToolCall) ++usage_.tool_calls;
  }
  if (evicted) {
    core::log_event(core::LogLevel::Warn, "rudivir::qorv",
                    "QORV tracker records exceeded retention limit, evicted oldest record");
  }

  // Awaited after the lock is released, since a mutex must not stay held while a coroutine is
  // suspended. Calls running at once may thus reach the store in another order than records_ has.
  auto stored = co_await store_->store_evidence(record);

  if (!stored) co_return std::unexpected(stored.error());
  if (record_out != nullptr) *record_out = std::move(record);
  co_return EvidenceStamp{parts.record_id, parts.timestamp};
}

boost::asio::awaitable<std::expected<void, QorvError>> ActionTracker::check_resource_limits(
    const ResourceLimits& limits) {
  // One copy taken under the lock, so the four totals belong to the same moment. Nothing is
  // reserved: actions recorded afterwards can still pass a limit that was met here.
  const UsageTotals usage = usage_now();
  const std::array<std::tuple<std::uint64_t, std::uint64_t, const char*>, 4> checks{{
      {limits.max_llm_calls, usage.model_calls, "llm_calls"},
      {limits.max_tool_calls, usage.tool_calls, "tool_calls"},
      {limits.max_total_tokens, usage.total_tokens, "total_tokens"},
      {limits.max_execution_secs, usage.execution_secs, "execution_secs"},
  }};
  for (const auto& [limit, used, name] : checks) {
    // Reaching a limit is allowed: with a limit of 10, a total of 10 passes and 11 fails.
    if (used > limit) co_return std::unexpected(QorvError::resource_limit_exceeded(name, limit, used));
  }
  co_return std::expected<void, QorvError>{};
}

// Takes state_lock_, which is not recursive, so it must not be called by code that already holds
// it.
UsageTotals ActionTracker::usage_now() const {
  std::lock_guard guard(state_lock_);
  return usage_;
}

boost::asio::awaitable<std::expected<std::size_t, QorvError>> ActionTracker::record_count() {
  std::size_t count = 0;
  {
    std::lock_guard guard(state_lock_);
    count = records_.size();
  }
  co_return count;
}

boost::asio::awaitable<std::expected<std::deque<core::JsonText>, QorvError>> ActionTracker::records() {
  std::deque<core::JsonText> copy;
  {
    std::lock_guard guard(state_lock_);
    // The whole deque is copied under the lock, up to 10,000 entries, and recording calls wait
    // meanwhile; the caller gets a snapshot that later actions do not change.
    copy = records_;
  }
  co_return copy;
}

boost::asio::awaitable<std::expected<UsageTotals, QorvError>> ActionTracker::usage() {
  co_return usage_now();
}

}  // namespace rudivir::qorv
