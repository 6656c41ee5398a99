/*
 * Gives run history its text and JSON forms and the rules for merging and ordering node entries.
 * The field table for the redaction tallies drives both the JSON writer and the reader, so a field
 * added there changes both directions. The functions on node entries work in place on the caller's
 * vector.
 */
#include "stores/history_record.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/record.h"

namespace rudivir::core {
// Has to come before the JSON functions below, whose calls instantiate the record templates with
// these traits.
template <>
struct RecordTraits<stores::ClassificationSummary> {
  static constexpr std::string_view name = "ClassificationSummary";
  // The column's default is "{}": absent tallies are zero.
  static constexpr auto fields =
      std::make_tuple(field_default("first_keys_redacted", &stores::ClassificationSummary::first_keys_redacted),
                      field_default("second_keys_redacted", &stores::ClassificationSummary::second_keys_redacted));
};
}  // namespace rudivir::core

namespace rudivir::stores {

std::string_view node_history_status_text(NodeHistoryStatus status) noexcept {
  switch (status) {
    case NodeHistoryStatus::Started: return "started";
    case NodeHistoryStatus::Completed: return "completed";
    case NodeHistoryStatus::Failed: return "failed";
    case NodeHistoryStatus::Cancelled: return "cancelled";
  }
  return "started";
}

std::optional<NodeHistoryStatus> parse_node_history_status(std::string_view text) noexcept {
  for (NodeHistoryStatus status : {NodeHistoryStatus::Started, NodeHistoryStatus::Completed,
                                   NodeHistoryStatus::Failed, NodeHistoryStatus::Cancelled}) {
    if (node_history_status_text(status) == text) return status;
  }
  return std::nullopt;
}

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares with the room left, since the sum itself could wrap: with a two below the maximum and
  // b = 5, 5 > 2 yields the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

void ClassificationSummary::add(std::uint64_t first, std::uint64_t second) noexcept {
  first_keys_redacted = saturating_add(first_keys_redacted, first);
  second_keys_redacted = saturating_add(second_keys_redacted, second);
}

std::string classification_summary_json(const ClassificationSummary& summary) {
  return core::record_to_json(summary);
}

std::expected<ClassificationSummary, std::string> read_classification_summary(std::string_view json) {
  auto read = core::record_from_json<ClassificationSummary>(json);
  if (!read) return std::unexpected(read.error().to_string());
  return *read;
}

void upsert_node_entry(std::vector<NodeHistoryEntry>& entries, NodeHistoryEntry entry) {
  // The match is replaced whole and keeps its position; nothing of the old entry is merged, so a
  // completed entry must carry its own node_type and started_at.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const NodeHistoryEntry& e) { return e.node_id == entry.node_id; });
  if (it != entries.end()) {
    *it = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

void sort_node_entries(std::vector<NodeHistoryEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const NodeHistoryEntry& a, const NodeHistoryEntry& b) {
    // Whole-second times often tie and std::sort is not stable, so node_id settles the order: "a"
    // precedes "b" when both started in the same second.
    return std::tie(a.started_at, a.node_id) < std::tie(b.started_at, b.node_id);
  });
}

}  // namespace rudivir::stores
