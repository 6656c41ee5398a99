// Runtime: the long-lived engine that executes built workflows, any number of runs at once.
// A run walks the workflow's levels (and its cycle groups iteration by iteration), runs the
// nodes of a level together under the runtime's node-concurrency limit, applies gate, skip and
// conditional-execution rules, enforces per-node and per-run time limits and cancellation,
// and ends in one terminal transition.
//
//   auto rt = Runtime::create(RuntimeConfig{}, registry).value();
//   auto result = rt->execute_blocking(workflow, inputs);          // from a plain thread
//   auto result = co_await rt->execute(workflow, inputs);          // from a coroutine on a strand
//
// Synchronous nodes run inline on the run's task, except those with a time limit: they run on
// the blocking pool, so the limit can end the wait (and cancels the node's token). Asynchronous
// nodes (core/async_node.h) are awaited on the run's strand and raced against cancellation and
// their time limit. A C++ exception escaping a node becomes that node's internal error.
//
// Log spans (target "rudivir_core::runtime", info level): execute() runs inside "execute"
// (node_count); every run inside "workflow_execution" (workflow_id, run_id); every node inside
// "node_execution" (node_id, node_type), which its ExecutionContext carries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "core/workflow.h"
#include "events/event_bus.h"
#include "runtime/runtime_config.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_metrics.h"
#include "runtime/extensions.h"
#include "runtime/node_map.h"
#include "runtime/termination_eval.h"

namespace rudivir::core::async {
class ThreadPoolHost;
}

namespace rudivir::stores {
class ExecutionStore;
class DeadLetterQueue;
class CheckpointStore;
class IdempotencyStore;
class HistoryStore;
}  // namespace rudivir::stores

namespace rudivir::runtime {

// Why a node was not run.
struct SkipReason {
  enum class Kind : std::uint8_t { GateClosed, TransitivelyGated };
  Kind kind = Kind::GateClosed;
  // For TransitivelyGated: the node through which the skip arrived.
  std::string via;

  static SkipReason gate_closed() { return {}; }
  static SkipReason transitively_gated(std::string via) {
    return {Kind::TransitivelyGated, std::move(via)};
  }
  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

// Gate nodes that ran without deciding anything (they carry no predicate).
struct InertGates {
  // Set when a resumed run cannot know the gates below its resume level.
  bool incomplete_below_resume = false;
  std::set<std::string, std::less<>> known;
  friend bool operator==(const InertGates&, const InertGates&) = default;
};

struct ExecutionMetadata {
  core::Duration total_duration;
  NodeMap<core::Duration> node_durations;
  std::uint64_t nodes_executed = 0;
  std::uint64_t levels_executed = 0;
};

struct ExecutionResult {
  NodeMap<core::ValueMap> results;
  std::string run_id;
  ExecutionMetadata metadata;
  std::map<std::string, SkipReason, std::less<>> skipped;
  InertGates inert_gates;
};

// A run's own result, as a failed terminal record carries it.
struct RunResult {
  std::variant<ExecutionResult, RuntimeError> value;
};

// Output keys to hide in node history entries and dead-letter payloads; a runtime extension.
struct RedactionPolicy {
  std::set<std::string, std::less<>> first_keys;
  std::set<std::string, std::less<>> second_keys;
  bool empty() const noexcept { return first_keys.empty() && second_keys.empty(); }
};

struct RedactionCounts {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// Replaces the value of every key in the first set, then of every key in the second set, by
// the text "[REDACTED]" (exact, case-sensitive keys); returns how many were replaced per set.
RedactionCounts redact_value_map(const RedactionPolicy& policy, core::ValueMap& map);

// 16 lower-case hexadecimal digits of SipHash-1-3 (zero keys) over the workflow definition's
// JSON text followed by the byte 0xFF.
std::string workflow_hash(const core::Workflow& workflow);

namespace internal {
struct RunState;
class InFlightRegistry;
}  // namespace internal

class RuntimeBuilder;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Fails with "a semaphore may not have more than MAX_PERMITS permits ({})" when a
  // concurrency limit exceeds kMaxPermits. A limit of 0 resolves to the processor count.
  static std::expected<std::shared_ptr<Runtime>, std::string> create(
      RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs one workflow; must be awaited on a strand (or a single-threaded executor).
  boost::asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute(
      core::WorkflowHandle workflow, core::ValueMap inputs);
  boost::asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute_with_opts(
      core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts);

  // execute()'s run taken right here on the calling thread, without a coroutine or a loop,
  // when it can never have to wait: every node synchronous, no time limit (node or run), no
  // workflow permit, no event bus, and no store the run would record to or read from before it
  // ends; and a node permit free. The thread counts as driving its own loop meanwhile (see
  // core::async::DrivenHereScope). Otherwise nothing, with nothing done and `inputs` as they
  // were: such a run is awaited from execute(). Never on an executor's pool thread.
  std::optional<std::expected<ExecutionResult, RuntimeError>> try_execute_here(
      const core::WorkflowHandle& workflow, core::ValueMap& inputs);

  // Runs one workflow on the runtime's own threads and waits for it. Not callable from an
  // executor thread (that could starve the run it waits for): then it fails with Internal.
  // Without limits in `opts` it is execute() and runs inside the "execute" span.
  std::expected<ExecutionResult, RuntimeError> execute_blocking(core::WorkflowHandle workflow,
                                                                core::ValueMap inputs,
                                                                ExecuteOpts opts = {});

  // Cancels one in-flight run by request; false when no such run is in flight.
  bool cancel(std::string_view run_id);
  // Refuses every new run from now on.
  void start_draining() noexcept;
  bool is_draining() const noexcept;
  // The runtime's drain deadline has expired: cancels every in-flight run with the drain cause.
  // Returns the number of runs cancelled.
  std::size_t cancel_in_flight_for_drain();
  std::size_t in_flight_count() const;
  // The run ids in flight right now, in no particular order.
  std::vector<std::string> in_flight_run_ids() const;

  const RuntimeConfig& config() const noexcept { return config_; }
  const std::shared_ptr<const core::NodeRegistry>& registry() const noexcept { return registry_; }
  const RuntimeMetrics& metrics() const noexcept { return *metrics_; }
  const std::shared_ptr<RuntimeMetrics>& metrics_handle() const noexcept { return metrics_; }

  // The bus that receives every run's lifecycle events ("workflow.started", "node.started",
  // ...). Attach before runs start; runs started earlier keep the bus they began with.
  void set_event_bus(events::SharedEventBus bus);
  events::SharedEventBus event_bus() const;

  // Durable services, attached after construction; a missing one skips its step. The
  // execution store receives each run's Running row and terminal record; failed, timed-out and
  // drain-cancelled runs are pushed to the dead-letter queue.
  void set_execution_store(std::shared_ptr<stores::ExecutionStore> store);
  void set_dead_letter_queue(std::shared_ptr<stores::DeadLetterQueue> dlq);
  // With redact_dead_letter_payloads set, dead-letter entries carry node outputs only when a
  // non-empty policy is set, and then redacted by it. The same as set_extension(policy), or
  // remove_extension<RedactionPolicy>() for none.
  void set_redaction_policy(std::optional<RedactionPolicy> policy);

  // Checkpoints are written to this store under the configured checkpoint policy (best-effort:
  // a failed save is logged and the run goes on); resume() loads them from it.
  void set_checkpoint_store(std::shared_ptr<stores::CheckpointStore> store);
  std::shared_ptr<stores::CheckpointStore> checkpoint_store() const;
  // Node outputs are looked up here before a node runs and stored after it succeeded, under the
  // configured idempotency strategy.
  void set_idempotency_store(std::shared_ptr<stores::IdempotencyStore> store);
  // Each run's history (start record, node entries, terminal record) is written here,
  // best-effort: a failed write is logged and the run goes on.
  void set_history_store(std::shared_ptr<stores::HistoryStore> store);
  std::shared_ptr<stores::HistoryStore> history_store() const;

  // Stores `value` under its type among the runtime's extensions, replacing an earlier value
  // of that type. Runs read TenantId (idempotency keys, history records), AgentId (history
  // records) and RedactionPolicy; a run sees the map as it was when it started, its terminal
  // history record the map as it is then.
  template <typename T>
  void set_extension(T value) {
    put_extension(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  template <typename T>
  void remove_extension() {
    put_extension(std::type_index(typeid(T)), nullptr);
  }
  // The extension of type T, or null.
  template <typename T>
  std::shared_ptr<const T> extension() const {
    return extensions()->template get<T>();
  }
  // The extension map as it is now (never null).
  std::shared_ptr<const Extensions> extensions() const;

  // Builds a runtime with extensions declared before it exists.
  static RuntimeBuilder builder(RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry);

  // Continues run `run_id` from its latest checkpoint: nodes recorded as completed are not run
  // again and their outputs feed the rest. Refused (ResumeRefused) without a checkpoint store
  // or record, and (CheckpointNotResumable) for a record that cannot be trusted.
  boost::asio::awaitable<std::expected<ExecutionResult, RuntimeError>> resume(
      core::WorkflowHandle workflow, std::string run_id, ExecuteOpts opts = {});
  std::expected<ExecutionResult, RuntimeError> resume_blocking(core::WorkflowHandle workflow,
                                                               std::string run_id,
                                                               ExecuteOpts opts = {});

  // The registry that `callback` termination conditions of cycle groups ask; none by default,
  // and then every such condition faults as unregistered.
  void set_termination_callbacks(std::shared_ptr<const TerminationCallbackRegistry> callbacks);
  std::shared_ptr<const TerminationCallbackRegistry> termination_callbacks() const;

  // The runtime's threads ("rudivir-runtime-N"), started on first use.
  core::async::ThreadPoolHost& host();

  struct Shared;

 private:
  // Null `value` removes the type's entry.
  void put_extension(std::type_index type, std::shared_ptr<const void> value);

  Runtime(RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry);

  friend struct internal::RunState;
  friend class RuntimeBuilder;

  RuntimeConfig config_;
  std::shared_ptr<const core::NodeRegistry> registry_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<RuntimeMetrics> metrics_;
};

// Collects extensions, then creates the runtime with them (Runtime::create's checks apply).
//
//   auto rt = Runtime::builder(config, registry).extension(TenantId{"acme"}).build();
class RuntimeBuilder {
 public:
  RuntimeBuilder(RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry)
      : config_(std::move(config)), registry_(std::move(registry)) {}

  template <typename T>
  RuntimeBuilder& extension(T value) & {
    extensions_.set(std::move(value));
    return *this;
  }
  template <typename T>
  RuntimeBuilder&& extension(T value) && {
    extensions_.set(std::move(value));
    return std::move(*this);
  }

  std::expected<std::shared_ptr<Runtime>, std::string> build() &&;

 private:
  RuntimeConfig config_;
  std::shared_ptr<const core::NodeRegistry> registry_;
  Extensions extensions_;
};

}  // namespace rudivir::runtime
