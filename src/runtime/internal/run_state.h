// The state one run shares between its run task and its node tasks, and the runtime's shared
// parts (semaphores, in-flight registry, draining flag, threads). Internal to the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/async/cancellation_token.h"
#include "core/async/executor_host.h"
#include "core/async/semaphore.h"
#include "core/execution_context.h"
#include "core/log.h"
#include "core/sharded_map.h"
#include "events/execution_event_channel.h"
#include "core/durability/checkpoint.h"
#include "stores/checkpoint_store.h"
#include "stores/dead_letter_queue.h"
#include "stores/execution_store.h"
#include "stores/idempotency_store.h"
#include "runtime/internal/node_order.h"
#include "runtime/runtime.h"

namespace rudivir::runtime {

namespace internal {

struct RunHistory;

// The record of one executing run in the in-flight registry.
struct InFlightRun {
  core::async::CancellationToken token;
  // kDrainCauseCell marks a cancellation by drain; any other value a request.
  std::shared_ptr<std::atomic<std::uint8_t>> cause_cell;
  std::uint64_t attempt = 0;
};

// A run id with its hash, worked out once: the run's entry is placed, found and removed by it
// without hashing the id again.
struct InFlightKey {
  std::string_view id;
  std::size_t hash = 0;

  static InFlightKey of(std::string_view run_id) noexcept { return {run_id, core::SeededStringHash{}(run_id)}; }
};

struct InFlightKeyHash {
  std::size_t operator()(const InFlightKey& key) const noexcept { return key.hash; }
};

struct InFlightKeyEqual {
  bool operator()(const InFlightKey& a, const InFlightKey& b) const noexcept { return a.id == b.id; }
};

// Run id -> InFlightRun, sharded so concurrent runs rarely meet on one lock. An entry's key
// is the run's own id, not a copy of it: the run removes its entry before its id goes.
class InFlightRegistry {
 public:
  static constexpr std::size_t kShards = 16;

  // False (the offered entry dropped) when the run id is already registered. The id `key`
  // views must stay unchanged in place until the entry is removed.
  bool insert(InFlightKey key, InFlightRun run);
  // Removes the entry only when it still carries `attempt`.
  void remove(InFlightKey key, std::uint64_t attempt);
  std::optional<InFlightRun> find(std::string_view run_id) const;
  std::vector<InFlightRun> snapshot() const;
  std::vector<std::string> run_ids() const;
  std::size_t size() const;

  // Draws the next attempt token from the process-wide counter.
  static std::uint64_t next_attempt() noexcept;

 private:
  core::ShardedMap<InFlightKey, InFlightRun, InFlightKeyHash, InFlightKeyEqual, kShards> runs_;
};

}  // namespace internal

struct Runtime::Shared {
  explicit Shared(std::size_t node_permits) : node_semaphore(node_permits) {}

  core::async::Semaphore node_semaphore;
  std::unique_ptr<core::async::Semaphore> workflow_semaphore;
  internal::InFlightRegistry in_flight;
  std::atomic<bool> draining{false};
  // Workflow hashes by workflow, so repeated runs of one workflow serialise it once.
  std::string hash_of(const core::WorkflowHandle& workflow);
  // Node indices in id order by workflow, for assembling result maps.
  internal::NodeOrderCache node_order;

  mutable std::mutex services_mu;
  events::SharedEventBus event_bus;
  std::shared_ptr<const TerminationCallbackRegistry> termination_callbacks;
  std::shared_ptr<stores::ExecutionStore> execution_store;
  std::shared_ptr<stores::DeadLetterQueue> dlq;
  std::shared_ptr<stores::CheckpointStore> checkpoint_store;
  std::shared_ptr<stores::IdempotencyStore> idempotency_store;
  std::shared_ptr<stores::HistoryStore> history_store;
  // Replaced as a whole on every change, so a run keeps the map it started with.
  std::shared_ptr<const Extensions> extensions = std::make_shared<const Extensions>();

  std::once_flag host_once;
  std::unique_ptr<core::async::ThreadPoolHost> host;

 private:
  struct HashEntry {
    std::weak_ptr<const core::Workflow> workflow;
    std::string hash;
  };
  std::mutex hashes_mu_;
  std::unordered_map<const core::Workflow*, HashEntry> hashes_;
};

namespace internal {

// Which nodes a level-loop call considers.
struct LevelScope {
  enum class Kind : std::uint8_t { Whole, Segment, CycleIteration };
  Kind kind = Kind::Whole;
  // Indexed by node index; used for Segment and CycleIteration.
  std::vector<bool> members;


};

// Slots per node that a run state holds in place: a run of a small workflow allocates no
// table for its nodes' outputs and durations.
inline constexpr std::size_t kNodesInPlace = 4;

// The outputs of a run's completed nodes: by node index for the workflow's own nodes, so
// recording and reading one costs no hashing or allocation; by id for ids the workflow does
// not hold (only a resumed record can bring those).
class NodeResults {
 public:
  // Room for every node of a workflow of `node_count` nodes, none completed.
  void size_to(std::size_t node_count) {
    by_index_.clear();
    by_index_.resize(node_count);
    completed_ = 0;
  }
  const core::ValueMap* find(core::NodeIndex index) const {
    return index < by_index_.size() && by_index_[index] ? &*by_index_[index] : nullptr;
  }
  core::ValueMap* find(core::NodeIndex index) {
    return index < by_index_.size() && by_index_[index] ? &*by_index_[index] : nullptr;
  }
  const core::ValueMap* find(const core::Workflow& wf, std::string_view id) const {
    if (auto index = wf.find_node(id); index && *index < by_index_.size()) return find(*index);
    auto it = other_.find(id);
    return it == other_.end() ? nullptr : &it->second;
  }
  // Records (or replaces) the output of node `index` of the workflow.
  void set(core::NodeIndex index, core::ValueMap&& output) {
    std::optional<core::ValueMap>& slot = by_index_[index];
    if (!slot) ++completed_;
    slot = std::move(output);
  }
  void set(const core::Workflow& wf, std::string_view id, core::ValueMap output) {
    if (auto index = wf.find_node(id); index && *index < by_index_.size()) return set(*index, std::move(output));
    other_.insert_or_assign(std::string(id), std::move(output));
  }
  std::size_t size() const noexcept { return completed_ + other_.size(); }
  // Calls f(id, output) for every completed node: the workflow's in index order, then the others.
  template <typename F>
  void for_each(const core::Workflow& wf, F&& f) const {
    for (std::size_t i = 0; i < by_index_.size(); ++i) {
      if (by_index_[i]) f(wf.node_id(static_cast<core::NodeIndex>(i)), *by_index_[i]);
    }
    for (const auto& [id, output] : other_) f(id, output);
  }
  // Outputs under ids the workflow does not hold.
  std::map<std::string, core::ValueMap, std::less<>>& others() noexcept { return other_; }
  void clear() {
    by_index_.clear();
    other_.clear();
    completed_ = 0;
  }

 private:
  absl::InlinedVector<std::optional<core::ValueMap>, kNodesInPlace> by_index_;
  std::size_t completed_ = 0;
  std::map<std::string, core::ValueMap, std::less<>> other_;
};

struct RunState {
  explicit RunState(core::async::CancellationToken run_token) : token(std::move(run_token)) {}

  std::shared_ptr<Runtime> runtime;
  core::WorkflowHandle workflow;
  std::string run_id;
  std::shared_ptr<const core::ValueMap> inputs;
  // The workflow's hash, worked out on first use: a run that records nothing anywhere never
  // pays for serialising its workflow.
  const std::string& workflow_hash() const {
    std::call_once(workflow_hash_once_, [this] { workflow_hash_ = runtime->shared_->hash_of(workflow); });
    return workflow_hash_;
  }
  core::async::CancellationToken token;
  std::shared_ptr<std::atomic<std::uint8_t>> cause_cell;
  std::optional<core::CancellationToken> soft_limit;
  bool debug = false;
  // The run's "workflow_execution" span, parent of its node spans; null when disabled.
  core::LogSpanHandle span;
  // Offered without waiting; an event that finds the channel full or closed is dropped.
  events::ExecutionEventSender events;

  // Each map has its own lock, held only for an update or a copy, never across a suspension.
  std::mutex results_mu;
  NodeResults results;
  // Indexed by node index, sized to the workflow when the run starts; empty for a node that
  // has not completed. Guarded by results_mu: a node's duration is recorded with its output.
  absl::InlinedVector<std::optional<core::Duration>, kNodesInPlace> durations;
  std::mutex skipped_mu;
  std::map<std::string, SkipReason, std::less<>> skipped;
  // Set with the first entry of `skipped` (under skipped_mu once the run runs): while it is
  // clear, a node's skip checks take no lock.
  std::atomic<bool> skipped_any{false};
  std::mutex gates_mu;
  InertGates inert_gates;

  std::atomic<std::uint64_t> nodes_executed{0};

  // Taken when the run starts: null when the policy writes nothing or no store is attached.
  std::shared_ptr<stores::CheckpointStore> checkpoint_store;
  // Null when the strategy is None or no store is attached.
  std::shared_ptr<stores::IdempotencyStore> idempotency_store;
  // The runtime's TenantId as the run started.
  std::optional<std::string> tenant;
  // The runtime's extension map as the run started; every node context shares it.
  std::shared_ptr<const Extensions> extensions;
  // Null without a history store.
  std::shared_ptr<RunHistory> history;
  // A resumed run: the plain walk starts at this level; the cycle driver starts the group at
  // its recorded iteration and passes over the groups before it.
  std::uint64_t resume_level = 0;
  std::optional<core::CheckpointCyclePosition> resume_cycle;

  // The cancellation of the run: by drain or by request.
  CancelCause cancel_cause() const noexcept {
    return cause_cell->load(std::memory_order_acquire) == kDrainCauseCell
               ? CancelCause::DrainTimeout
               : CancelCause::Requested;
  }

  RuntimeMetrics& metrics() const noexcept { return *runtime->metrics_; }
  const RuntimeConfig& config() const noexcept { return runtime->config_; }
  Runtime::Shared& shared() const noexcept { return *runtime->shared_; }

 private:
  mutable std::once_flag workflow_hash_once_;
  mutable std::string workflow_hash_;
};

// Level orchestration: the plain walk, or the condensed walk with its cycle groups.
boost::asio::awaitable<std::expected<void, RuntimeError>> run_levels(std::shared_ptr<RunState> run);

// Monotonic time since `start`, zero if the clock went backwards.
core::Duration elapsed_since(std::chrono::steady_clock::time_point start) noexcept;

}  // namespace internal

}  // namespace rudivir::runtime
