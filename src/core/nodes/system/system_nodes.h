// The system nodes: NoOpNode returns its whole input map; LogNode writes one structured
// event (target rudivir_core::nodes::system) describing "data" and forwards "data".
#pragma once

#include <string>

#include "core/nodes/internal/core_node.h"

namespace rudivir::core::nodes {

inline constexpr std::string_view kSystemLogTarget = "rudivir_core::nodes::system";

class NoOpNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::NoOp;
  NoOpNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

class LogNode final : public internal::CoreNode {
 public:
  static constexpr CoreNodeType kType = CoreNodeType::Log;
  LogNode() : CoreNode(kType) {}
  std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                             ValueMap inputs) const override;
};

// The event's data_summary: "<none>" when absent, scalars in short form, text quoted and
// cut after 64 bytes (on a character boundary) with its byte count, containers by size.
std::string log_data_summary(const Value* data);

}  // namespace rudivir::core::nodes
