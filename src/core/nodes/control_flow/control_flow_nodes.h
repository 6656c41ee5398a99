// The control-flow nodes that compute at once: SwitchNode (condition to case value),
// ConditionalNode (one of two values by truthiness), MergeNode (non-null inputs folded into
// one object), ParallelNode (one input copied under each branch name) and GateNode (passes
// its inputs through; its predicate gives the gate verdict). None of them schedules
// anything: the runtime decides from gates and skip rules which downstream nodes run.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node.h"
#include "core/nodes/control_flow/gate_predicate.h"
#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

class SwitchNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Switch;
  // Reads "cases" (an object, else InvalidInput) and "default_branch" (a string, else
  // no default branch).
  static std::expected<std::unique_ptr<Node>, NodeError> from_config(const ValueMap& config);

  SwitchNode(ValueMap cases, std::optional<std::string> default_branch)
      : CoreNode(kType), cases_(std::move(cases)), default_branch_(std::move(default_branch)) {}

  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;

  const ValueMap& cases() const noexcept { return cases_; }
  const std::optional<std::string>& default_branch() const noexcept { return default_branch_; }

 private:
  ValueMap cases_;
  std::optional<std::string> default_branch_;
};

class ConditionalNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Conditional;
  ConditionalNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class MergeNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Merge;
  MergeNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class ParallelNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Parallel;
  explicit ParallelNode(std::vector<SharedText> branches)
      : CoreNode(kType), branches_(std::move(branches)) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
  const std::vector<SharedText>& branches() const noexcept { return branches_; }

 private:
  std::vector<SharedText> branches_;
};

// The ParallelNode factory carries the branch list used when a configuration has none.
class ParallelNodeFactory final : public NodeFactory {
 public:
  explicit ParallelNodeFactory(std::vector<SharedText> default_branches = {});
  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const override;
  const NodeMetadata& metadata() const noexcept override { return metadata_; }
  const std::vector<SharedText>& default_branches() const noexcept { return default_branches_; }

 private:
  NodeMetadata metadata_;
  std::vector<SharedText> default_branches_;
};

class GateNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Gate;
  // Reads "when"; absent means no predicate (an inert gate). A malformed one, null
  // included, fails with the predicate parser's error.
  static std::expected<std::unique_ptr<Node>, NodeError> from_config(const ValueMap& config);

  explicit GateNode(std::optional<GatePredicate> when) : CoreNode(kType), when_(std::move(when)) {}

  // The inputs, unchanged.
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
  GateVerdict gate(const ValueMap& inputs) const override;

  const std::optional<GatePredicate>& when() const noexcept { return when_; }

 private:
  std::optional<GatePredicate> when_;
};

}  // namespace rudivir::core::nodes
