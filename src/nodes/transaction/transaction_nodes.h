// The transaction nodes: sagas (a coordinator that records step outcomes and compensates
// completed steps newest first, and the step node that runs and compensates one step), a
// two-phase commit coordinator, transaction contexts with deadlines, and a ledger of
// distributed transactions with enlisted resources. They contact no participant: each type
// keeps its books in a process-wide registry of its own, so any node of the type in any
// workflow of the process can address a transaction by its identifier. Entries live until
// the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/async_library_node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::transaction {

// Registers TransactionContextNode, SagaStepNode, SagaCoordinatorNode,
// TwoPhaseCommitCoordinatorNode and DistributedTransactionManagerNode, in that order.
void register_transaction_nodes(core::NodeRegistry& registry);

// ---------------------------------------------------------------------------------
// Sagas

struct SagaSnapshotStep {
  std::string step_id;
  std::string status;  // "completed", "failed" or "pending"
  core::Value compensate_action;
};

// A saga as handed to a store after each change.
struct SagaSnapshot {
  std::string saga_id;
  std::string status;
  std::vector<SagaSnapshotStep> steps;
  std::vector<std::string> completed_steps;
  std::optional<std::string> failed_step;
  std::vector<core::Value> compensation_results;
  std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::string updated_at;
};

// Where the coordinator persists sagas when the run's extensions carry a
// SagaStoreExtension. A failed save is logged, never reported to the workflow.
class SagaSnapshotStore {
 public:
  virtual ~SagaSnapshotStore() = default;
  // The error is its display text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> save(SagaSnapshot snapshot) const = 0;
};

struct SagaStoreExtension {
  std::shared_ptr<const SagaSnapshotStore> store;
};

class SagaCoordinatorNode final : public AsyncLibraryNode {
 public:
  static constexpr std::string_view kTypeName = "SagaCoordinatorNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  SagaCoordinatorNode();
  std::string_view type_name() const noexcept override { return kTypeName; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;
};

class SagaStepNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "SagaStepNode";
  static constexpr std::int64_t kDefaultTimeoutSeconds = 30;
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit SagaStepNode(std::int64_t timeout_seconds);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
  std::int64_t timeout_seconds() const noexcept { return timeout_seconds_; }

 private:
  std::int64_t timeout_seconds_;
};

// ---------------------------------------------------------------------------------
// Two-phase commit, transaction contexts, distributed transactions

// The three node types below share one shape: a default timeout read from the
// configuration, and one operation per execution chosen by the `operation` input.
class TimedTransactionNode : public LibraryNode {
 public:
  TimedTransactionNode(std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                       std::int64_t timeout_seconds)
      : LibraryNode(std::move(inputs), std::move(outputs)), timeout_seconds_(timeout_seconds) {}
  std::int64_t timeout_seconds() const noexcept { return timeout_seconds_; }

 private:
  std::int64_t timeout_seconds_;
};

class TwoPhaseCommitCoordinatorNode final : public TimedTransactionNode {
 public:
  static constexpr std::string_view kTypeName = "TwoPhaseCommitCoordinatorNode";
  static constexpr std::int64_t kDefaultTimeoutSeconds = 30;
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit TwoPhaseCommitCoordinatorNode(std::int64_t timeout_seconds);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

class TransactionContextNode final : public TimedTransactionNode {
 public:
  static constexpr std::string_view kTypeName = "TransactionContextNode";
  static constexpr std::int64_t kDefaultTimeoutSeconds = 300;
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit TransactionContextNode(std::int64_t timeout_seconds);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

class DistributedTransactionManagerNode final : public TimedTransactionNode {
 public:
  static constexpr std::string_view kTypeName = "DistributedTransactionManagerNode";
  static constexpr std::int64_t kDefaultTimeoutSeconds = 300;
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit DistributedTransactionManagerNode(std::int64_t timeout_seconds);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// The key a resource is enlisted under: "type:connection_string" ("default" without a text
// connection string, "unknown:default" without a text type), with any credentials in the
// connection string masked.
std::string resource_key(const core::Value& resource);

}  // namespace rudivir::nodes::transaction
