// The per-agent evidence recorder: each recorded action becomes a signed evidence record,
// kept in memory (newest 10,000), handed to an evidence store, and added to the agent's
// running usage totals, which are checked against resource limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_text.h"
#include "core/uuid.h"
#include "qorv/audit_ledger.h"
#include "qorv/clock.h"
#include "qorv/keys.h"
#include "qorv/ledger_entry.h"
#include "qorv/qorv_error.h"
#include "qorv/tracked_action.h"

namespace rudivir::qorv {

inline constexpr std::size_t kTrackerRetentionLimit = 10'000;

// The written name of an action kind in evidence records: "LlmCall", "ToolCall", ...
std::string_view tracked_action_type_name(TrackedActionType type) noexcept;

struct ResourceConsumption {
  std::uint64_t tokens_used = 0;
  std::uint32_t api_calls_made = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> estimated_cost_microdollars;
};

struct UsageTotals {
  std::uint64_t total_tokens = 0;
  std::uint64_t api_calls = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t execution_secs = 0;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// Receives every evidence record a tracker makes.
class EvidenceStore {
 public:
  virtual ~EvidenceStore() = default;
  virtual boost::asio::awaitable<std::expected<void, QorvError>> store_evidence(const core::JsonText& record) = 0;
};

// Appends every record to a knowledge ledger as evidence.
class LedgerEvidenceStore final : public EvidenceStore {
 public:
  explicit LedgerEvidenceStore(std::shared_ptr<InMemoryLedger> ledger) : ledger_(std::move(ledger)) {}
  boost::asio::awaitable<std::expected<void, QorvError>> store_evidence(const core::JsonText& record) override;
  const std::shared_ptr<InMemoryLedger>& ledger() const noexcept { return ledger_; }

 private:
  std::shared_ptr<InMemoryLedger> ledger_;
};

// One evidence record's parts; `evidence_record_json` and `evidence_signing_payload`
// write its two forms.
struct EvidenceParts {
  core::Uuid record_id;
  std::string_view agent_id;
  TrackedActionType action_type = TrackedActionType::LlmCall;
  const core::JsonText* details = nullptr;
  const ActionOutcome* outcome = nullptr;
  ResourceConsumption resources;
  core::Timestamp timestamp;
  std::optional<core::Uuid> parent_record_id;
};

// The canonical bytes the record's signature covers (timestamp written with "+00:00").
std::expected<std::string, QorvError> evidence_signing_payload(const EvidenceParts& parts);
// The record as returned and stored: members in name order, timestamp ending in "Z".
core::JsonText evidence_record_json(const EvidenceParts& parts, const Signature64& signature);

// A new record's id and time: all a caller needs that keeps no copy of the record.
struct EvidenceStamp {
  core::Uuid record_id;
  core::Timestamp timestamp;
};

class ActionTracker {
 public:
  // Refuses an empty agent id (InvalidConfiguration).
  static std::expected<std::unique_ptr<ActionTracker>, QorvError> create(std::string agent_id, KeyPair keys,
                                                                          std::shared_ptr<EvidenceStore> store,
                                                                          Clock clock = system_clock());

  const std::string& agent_id() const noexcept { return agent_id_; }

  // The store's failure is returned unchanged; the record stays in memory and, so that
  // usage can never be under-counted, the totals still take the action.
  boost::asio::awaitable<std::expected<core::JsonText, QorvError>> record_action(
      TrackedActionType type, core::JsonText details, ActionOutcome outcome, ResourceConsumption resources,
      std::optional<core::Uuid> parent_record_id = std::nullopt);
  // The same, giving back only the new record's id and time.
  boost::asio::awaitable<std::expected<EvidenceStamp, QorvError>> record_action_stamped(
      TrackedActionType type, core::JsonText details, ActionOutcome outcome, ResourceConsumption resources,
      std::optional<core::Uuid> parent_record_id = std::nullopt);

  // ResourceLimitExceeded for the first total strictly above its limit, in the order
  // llm_calls, tool_calls, total_tokens, execution_secs.
  boost::asio::awaitable<std::expected<void, QorvError>> check_resource_limits(const ResourceLimits& limits);

  // Fail only when the waiting call is cancelled.
  boost::asio::awaitable<std::expected<std::size_t, QorvError>> record_count();
  boost::asio::awaitable<std::expected<std::deque<core::JsonText>, QorvError>> records();
  boost::asio::awaitable<std::expected<UsageTotals, QorvError>> usage();

 private:
  ActionTracker(std::string agent_id, KeyPair keys, std::shared_ptr<EvidenceStore> store, Clock clock);

  std::string agent_id_;
  KeyPair keys_;
  std::shared_ptr<EvidenceStore> store_;
  UsageTotals usage_now() const;
  // Records the action; a copy of the record goes to `record_out` when it is given.
  boost::asio::awaitable<std::expected<EvidenceStamp, QorvError>> record_one(
      TrackedActionType type, core::JsonText details, ActionOutcome outcome, ResourceConsumption resources,
      std::optional<core::Uuid> parent_record_id, core::JsonText* record_out);

  Clock clock_;
  // One plain mutex for the records and the totals, which every record changes together:
  // each hold is a few steps with nothing awaited. A coroutine lock would hand itself to a
  // waiting thread that must first be woken, staying taken all that while.
  mutable std::mutex state_lock_;
  std::deque<core::JsonText> records_;
  UsageTotals usage_;
};

}  // namespace rudivir::qorv
