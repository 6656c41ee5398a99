// The run history of a workflow run as the history stores keep it: one
// RunHistoryRecord per run (status, times, tenant and agent, the run's text
// annotations and the tallies of redacted output keys) with one NodeHistoryEntry
// per node (started, then completed, failed or cancelled, with the possibly
// redacted output).
//
// Timestamps are whole-second UTC texts ("2026-01-15T10:30:00Z").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "stores/execution_record.h"

namespace rudivir::stores {

enum class NodeHistoryStatus : std::uint8_t { Started, Completed, Failed, Cancelled };

// "started", "completed", "failed", "cancelled".
std::string_view node_history_status_text(NodeHistoryStatus status) noexcept;
// The inverse of node_history_status_text (exact case); none for any other text.
std::optional<NodeHistoryStatus> parse_node_history_status(std::string_view text) noexcept;

struct NodeHistoryEntry {
  std::string node_id;
  std::string node_type;
  NodeHistoryStatus status = NodeHistoryStatus::Started;
  std::string started_at;
  // Absent in a started entry.
  std::optional<std::string> completed_at;
  std::optional<std::uint64_t> duration_us;
  std::optional<std::string> error;
  // The node's output as recorded, after redaction.
  std::optional<core::ValueMap> output;

  friend bool operator==(const NodeHistoryEntry&, const NodeHistoryEntry&) = default;
};

// How many output values a run's redaction replaced, per key set of the policy.
struct ClassificationSummary {
  std::uint64_t first_keys_redacted = 0;
  std::uint64_t second_keys_redacted = 0;

  // Adds both tallies, saturating.
  void add(std::uint64_t first, std::uint64_t second) noexcept;
  void add(const ClassificationSummary& other) noexcept { add(other.first_keys_redacted, other.second_keys_redacted); }

  friend bool operator==(const ClassificationSummary&, const ClassificationSummary&) = default;
};

// {"first_keys_redacted":N,"second_keys_redacted":M}
std::string classification_summary_json(const ClassificationSummary& summary);
// The inverse; an empty object reads as zero tallies. The error is the JSON reader's text.
std::expected<ClassificationSummary, std::string> read_classification_summary(std::string_view json);

struct RunHistoryRecord {
  std::string run_id;
  std::string workflow_hash;
  std::optional<std::string> workflow_name;
  ExecutionStatus status = ExecutionStatus::Running;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::optional<std::uint64_t> duration_us;
  std::optional<std::string> tenant_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> error;
  std::uint64_t node_count = 0;
  std::vector<NodeHistoryEntry> nodes;
  TextMap metadata;
  ClassificationSummary classification;

  friend bool operator==(const RunHistoryRecord&, const RunHistoryRecord&) = default;
};

// Puts `entry` into `entries`: in place of the entry with the same node id, else at the end.
void upsert_node_entry(std::vector<NodeHistoryEntry>& entries, NodeHistoryEntry entry);

// Orders entries the way every history store returns them: by started_at, then node id.
void sort_node_entries(std::vector<NodeHistoryEntry>& entries);

}  // namespace rudivir::stores
