/*
 * Writes a run's history to the history store as the run proceeds: a start record, an entry as
 * each node starts and ends, and a terminal record. Node outcomes and their redaction counts also
 * gather in the shared RunHistory under its mutex, and the terminal record is built from that
 * copy. When a run is re-attached, the terminal record is first merged with the stored one. An
 * error returned by the store is logged and does not stop the run.
 */
#include "runtime/internal/history.h"

#include <limits>

#include "core/durability/utc_text.h"
#include "core/log.h"
#include "runtime/internal/run_state.h"
#include "stores/history_store.h"

namespace rudivir::runtime {

namespace asio = boost::asio;

void Runtime::set_history_store(std::shared_ptr<stores::HistoryStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->history_store = std::move(store);
}

std::shared_ptr<stores::HistoryStore> Runtime::history_store() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->history_store;
}

namespace internal {

namespace {

constexpr std::string_view kTarget = "rudivir_core::runtime";

// Rounds down to whole microseconds: 2 s and 1,999 ns give 2,000,001. The product is formed in 128
// bits, so a huge number of seconds is clamped to the largest uint64 instead of wrapping.
std::uint64_t whole_micros(core::Duration d) noexcept {
  const unsigned __int128 us = static_cast<unsigned __int128>(d.secs()) * 1'000'000 + d.subsec_nanos() / 1000;
  return us > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(us);
}

// Reads TenantId when `tenant` is true and AgentId otherwise. No map and no value of that type
// both give nullopt.
std::optional<std::string> extension_text(const Extensions* extensions, bool tenant) {
  if (!extensions) return std::nullopt;
  if (tenant) {
    auto value = extensions->get<TenantId>();
    return value ? std::optional<std::string>(value->value) : std::nullopt;
  }
  auto value = extensions->get<AgentId>();
  return value ? std::optional<std::string>(value->value) : std::nullopt;
}

// Writes one node entry; a kept entry (not a start) joins the run's history state with its
// redaction counts, whether or not the store took it.
asio::awaitable<void> write_node_entry(std::shared_ptr<RunHistory> history, std::string run_id,
                                       stores::NodeHistoryEntry entry, const char* failure_message, bool keep,
                                       RedactionCounts counts) {
  // The entry is passed without a move because the log line and the upsert below still need it.
  auto appending = history->store->append_node(run_id, entry);
  auto appended = co_await std::move(appending);
  if (!appended) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, failure_message, {"run_id", run_id}, {"node_id", entry.node_id},
                {"operation", "append_node"}, {"error", appended.error().to_string()});
  }
  if (!keep) co_return;
  // Taken only after the store call has completed, so the mutex is not held while the coroutine is
  // suspended.
  std::lock_guard lock(history->mu);
  stores::upsert_node_entry(history->nodes, std::move(entry));
  history->tallies.add(counts.first, counts.second);
}

}  // namespace

// Without a store there is no history, and the result is null. The record functions below use
// their history pointer unchecked, so a caller must test it first. The redaction policy is read
// once here, so replacing the runtime's policy later does not change this history.
std::shared_ptr<RunHistory> make_run_history(std::shared_ptr<stores::HistoryStore> store,
                                             std::shared_ptr<const Extensions> extensions) {
  if (!store) return nullptr;
  auto history = std::make_shared<RunHistory>();
  history->store = std::move(store);
  // Read before the map pointer is moved away on the next line.
  if (extensions) history->redaction = extensions->get<RedactionPolicy>();
  history->extensions = std::move(extensions);
  return history;
}

// The tenant and agent come from the extensions captured when the history was made. The record
// carries no node entries yet.
asio::awaitable<void> record_history_start(std::shared_ptr<RunHistory> history, std::string run_id,
                                           std::string workflow_hash, std::string started_at,
                                           std::uint64_t node_count) {
  stores::RunHistoryRecord record;
  record.run_id = run_id;
  record.workflow_hash = std::move(workflow_hash);
  record.status = stores::ExecutionStatus::Running;
  record.started_at = std::move(started_at);
  record.tenant_id = extension_text(history->extensions.get(), true);
  record.agent_id = extension_text(history->extensions.get(), false);
  record.node_count = node_count;
  auto recording = history->store->record(record);
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "history_store.record(start) failed; continuing", {"run_id", run_id},
                {"operation", "record"}, {"error", recorded.error().to_string()});
  }
}

// Passes `keep` as false, so a start entry goes to the store but not into the list from which the
// terminal record is built.
asio::awaitable<void> record_node_started(std::shared_ptr<RunHistory> history, std::string run_id,
                                          std::string node_id, std::string node_type, std::string started_at) {
  stores::NodeHistoryEntry entry;
  entry.node_id = std::move(node_id);
  entry.node_type = std::move(node_type);
  entry.status = stores::NodeHistoryStatus::Started;
  entry.started_at = std::move(started_at);
  auto writing = write_node_entry(std::move(history), std::move(run_id), std::move(entry),
                                  "history_store.append_node(start) failed; continuing", false, {});
  co_await std::move(writing);
}

// `outcome` is a reference, so it must stay alive until this coroutine has run up to its await;
// everything needed from it is copied into the entry before then.
asio::awaitable<void> record_node_outcome(std::shared_ptr<RunHistory> history, std::string run_id,
                                          std::string node_id, std::string node_type, std::string started_at,
                                          core::Duration duration,
                                          const std::expected<core::ValueMap, RuntimeError>& outcome) {
  stores::NodeHistoryEntry entry;
  entry.node_id = std::move(node_id);
  entry.node_type = std::move(node_type);
  entry.started_at = std::move(started_at);
  entry.completed_at = core::utc_now_text();
  entry.duration_us = whole_micros(duration);
  RedactionCounts counts;
  const char* failure_message = "history_store.append_node(complete) failed; continuing";
  if (outcome) {
    entry.status = stores::NodeHistoryStatus::Completed;
    // The history keeps a copy; the run's own result is never redacted.
    core::ValueMap copy = *outcome;
    // Redaction comes before the entry is handed on, so the store and the kept list both receive
    // the redacted copy. The counts travel with it to be added to the run's tallies.
    if (history->redaction) counts = redact_value_map(*history->redaction, copy);
    entry.output = std::move(copy);
  } else {
    entry.status = outcome.error().kind() == RuntimeError::Kind::Cancelled ? stores::NodeHistoryStatus::Cancelled
                                                                          : stores::NodeHistoryStatus::Failed;
    entry.error = outcome.error().message();
    failure_message = "history_store.append_node(failed) failed; continuing";
  }
  auto writing = write_node_entry(std::move(history), std::move(run_id), std::move(entry), failure_message, true,
                                  counts);
  co_await std::move(writing);
}

// Lays the current attempt over the stored record. The start time is the earlier attempt's, while
// status, error, completion time and duration stay those of the current one. Tallies are added
// together.
stores::RunHistoryRecord merge_reattached_history(stores::RunHistoryRecord prior, stores::RunHistoryRecord current) {
  // Reported only when both sides name a tenant and they differ. The merge still goes on, and the
  // current tenant stays in the record.
  if (prior.tenant_id && current.tenant_id && *prior.tenant_id != *current.tenant_id) {
    RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                "resume TENANT MISMATCH: this run's history row is being re-attributed from its original tenant "
                "to the resuming runtime's. The run leaves the original tenant's audit view. Scope the recovery "
                "loop — find_incomplete_runs() is deliberately unfiltered",
                {"run_id", current.run_id}, {"prior_tenant", *prior.tenant_id},
                {"resuming_tenant", *current.tenant_id});
  }
  current.started_at = std::move(prior.started_at);
  std::vector<stores::NodeHistoryEntry> nodes = std::move(prior.nodes);
  // The prior entries form the base and the current ones are applied to it, so this order decides
  // which attempt has the last word.
  for (auto& entry : current.nodes) stores::upsert_node_entry(nodes, std::move(entry));
  current.nodes = std::move(nodes);
  current.classification.add(prior.classification);
  stores::TextMap metadata = std::move(prior.metadata);
  // On a shared key the current value wins: prior {x: 1, y: 2} with current {y: 3} gives {x: 1, y:
  // 3}.
  for (auto& [key, value] : current.metadata) metadata.insert_or_assign(key, std::move(value));
  current.metadata = std::move(metadata);
  // The prior tenant only fills a gap, as does the prior agent below.
  if (!current.tenant_id) current.tenant_id = std::move(prior.tenant_id);
  if (!current.agent_id) current.agent_id = std::move(prior.agent_id);
  return current;
}

// Builds the final record from the gathered outcomes, merges it if the run was re-attached,
// settles the metadata marker and writes it. The tenant and agent are read from the `extensions`
// argument, not from those kept in the history.
asio::awaitable<void> record_history_terminal(std::shared_ptr<RunHistory> history, std::string run_id,
                                              std::string workflow_hash,
                                              std::shared_ptr<const Extensions> extensions,
                                              TerminalHistory terminal) {
  stores::RunHistoryRecord record;
  {
    // Copies under the lock and releases it before the first await. The history keeps its own list
    // and tallies.
    std::lock_guard lock(history->mu);
    record.nodes = history->nodes;
    record.classification = history->tallies;
  }
  record.run_id = run_id;
  record.workflow_hash = std::move(workflow_hash);
  record.status = terminal.status;
  record.started_at = std::move(terminal.started_at);
  record.completed_at = std::move(terminal.completed_at);
  record.duration_us = terminal.duration_us;
  record.tenant_id = extension_text(extensions.get(), true);
  record.agent_id = extension_text(extensions.get(), false);
  record.error = std::move(terminal.error);
  record.node_count = terminal.node_count;
  record.metadata = std::move(terminal.metadata);

  if (terminal.reattach) {
    auto reading = history->store->get_history(run_id);
    auto prior = co_await std::move(reading);
    // The read has three results: an error is logged and the record goes out unmerged, an empty
    // result leaves it as it is, and a found record is merged.
    if (!prior) {
      RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                  "history_store.get_history(terminal) failed on a RE-ATTACH: the terminal record below is "
                  "written from this attempt alone, so the pre-resume node history, classification tallies and "
                  "tenant attribution for this run are REPLACED, not merged",
                  {"run_id", run_id}, {"operation", "get_history"}, {"error", prior.error().to_string()});
    } else if (*prior) {
      record = merge_reattached_history(std::move(**prior), std::move(record));
    }
  }
  // The history says whether the run's terminal execution record is missing, and only then.
  constexpr std::string_view kNotWritten = "rudivir_execution_record_not_written";
  // Done after the merge, because the prior metadata may bring in this key from an earlier
  // attempt. If this attempt has no such error, the inherited key is erased.
  if (terminal.execution_record_error) {
    record.metadata.insert_or_assign(std::string(kNotWritten), *terminal.execution_record_error);
  } else {
    record.metadata.erase(std::string(kNotWritten));
  }

  auto recording = history->store->record(record);
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "history_store.record(terminal) failed; continuing",
                {"run_id", run_id}, {"operation", "record"}, {"outcome", terminal_outcome_name(terminal.outcome)},
                {"error", recorded.error().to_string()});
  }
}

}  // namespace internal

}  // namespace rudivir::runtime
