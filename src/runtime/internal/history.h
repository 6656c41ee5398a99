// Run history: what a run writes to the runtime's history store (its start record,
// one entry per node start and outcome, its terminal record) and the history state
// the run collects on the way (node entries and redaction tallies). Every write is
// best-effort: a failure is logged at warn and the run goes on. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/value.h"
#include "runtime/extensions.h"
#include "runtime/runtime.h"
#include "runtime/runtime_error.h"
#include "stores/history_record.h"

namespace rudivir::stores {
class HistoryStore;
}

namespace rudivir::runtime::internal {

// The history state of one run; a run without a history store has none.
struct RunHistory {
  std::shared_ptr<stores::HistoryStore> store;
  // The extensions as the run started: tenant and agent of the start record, and the policy
  // that redacts node outputs.
  std::shared_ptr<const Extensions> extensions;
  std::shared_ptr<const RedactionPolicy> redaction;

  // Locked alone, only for an update or a copy, never across a store call.
  std::mutex mu;
  std::vector<stores::NodeHistoryEntry> nodes;
  stores::ClassificationSummary tallies;
};

// The run's history state, or null without a store.
std::shared_ptr<RunHistory> make_run_history(std::shared_ptr<stores::HistoryStore> store,
                                             std::shared_ptr<const Extensions> extensions);

// The Running record written when a run starts.
boost::asio::awaitable<void> record_history_start(std::shared_ptr<RunHistory> history, std::string run_id,
                                                  std::string workflow_hash, std::string started_at,
                                                  std::uint64_t node_count);

// The started entry of a node, before its idempotency lookup.
boost::asio::awaitable<void> record_node_started(std::shared_ptr<RunHistory> history, std::string run_id,
                                                 std::string node_id, std::string node_type,
                                                 std::string started_at);

// The entry of a node that ran: completed with its (redacted) output, or failed / cancelled
// with the error's message. The entry and the redaction counts join the run's history state.
boost::asio::awaitable<void> record_node_outcome(std::shared_ptr<RunHistory> history, std::string run_id,
                                                 std::string node_id, std::string node_type,
                                                 std::string started_at, core::Duration duration,
                                                 const std::expected<core::ValueMap, RuntimeError>& outcome);

// What the terminal history record is built from.
struct TerminalHistory {
  TerminalOutcome outcome = TerminalOutcome::Completed;
  stores::ExecutionStatus status = stores::ExecutionStatus::Completed;
  std::optional<std::string> error;
  std::string started_at;
  std::string completed_at;
  std::uint64_t duration_us = 0;
  std::uint64_t node_count = 0;
  // The run's metadata map.
  stores::TextMap metadata;
  // The execution store's error when the terminal execution record was refused.
  std::optional<std::string> execution_record_error;
  // Merge over the run's stored history instead of writing this attempt alone.
  bool reattach = false;
};

// The terminal record, with the tenant and agent of `extensions` (the runtime's, as they are
// now).
boost::asio::awaitable<void> record_history_terminal(std::shared_ptr<RunHistory> history, std::string run_id,
                                                     std::string workflow_hash,
                                                     std::shared_ptr<const Extensions> extensions,
                                                     TerminalHistory terminal);

// The re-attached record: `current` (this attempt's terminal record) over `prior` (the run's
// stored history). The prior start stays; node entries merge by node id (this attempt's
// replace, new ones are appended); tallies add, saturating; metadata is the prior map
// overlaid with this attempt's; tenant and agent are this attempt's where it names them.
// Logs the tenant mismatch when both name different tenants.
stores::RunHistoryRecord merge_reattached_history(stores::RunHistoryRecord prior, stores::RunHistoryRecord current);

}  // namespace rudivir::runtime::internal
