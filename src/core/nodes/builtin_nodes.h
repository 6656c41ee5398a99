// Registration of the core node types into a NodeRegistry, in three groups and this
// order: system (NoOpNode, LogNode), control flow (SwitchNode, MergeNode, LoopNode,
// ConditionalNode, WaitNode, ParallelNode, ErrorHandlerNode, RetryNode, GateNode) and
// transform (JSONTransformNode, TextTransformNode, DataMapperNode, SchemaValidatorNode,
// FormatConverterNode, ArrayOperationsNode, StringOperationsNode, MathOperationsNode).
//
// The control-flow types LoopNode, WaitNode, ErrorHandlerNode and RetryNode are handed in
// as factory makers through DeferredControlFlowFactories (waiting_control_flow_factories()
// in core/nodes/async/registration.h gives the built-in ones). A type without a maker is
// left out, and the types after it are still registered.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "core/node.h"
#include "core/node_registry.h"

namespace rudivir::core::nodes {

// The WaitNode factory's default delay when neither configuration nor input gives one.
inline constexpr std::uint64_t kWaitDefaultDurationMs = 1000;

// Each maker receives the type's registry record (from the node catalogue) and returns
// the factory to register; the WaitNode maker also gets kWaitDefaultDurationMs to keep.
struct DeferredControlFlowFactories {
  using Maker = std::function<std::unique_ptr<NodeFactory>(NodeMetadata)>;
  using WaitMaker = std::function<std::unique_ptr<NodeFactory>(NodeMetadata, std::uint64_t)>;
  Maker loop;
  WaitMaker wait;
  Maker error_handler;
  Maker retry;
};

// Each group stops at the first refused registration (a name already taken) and
// returns its error; the types after it in that group are not registered.
std::expected<void, RegistrationError> register_system_nodes(NodeRegistry& registry);
std::expected<void, RegistrationError> register_control_flow_nodes(
    NodeRegistry& registry, const DeferredControlFlowFactories& deferred = {});
std::expected<void, RegistrationError> register_transform_nodes(NodeRegistry& registry);

// The three groups in order; a refusal in one group does not stop the next. Returns the
// first refusal, if any.
std::expected<void, RegistrationError> register_builtin_core_nodes(
    NodeRegistry& registry, const DeferredControlFlowFactories& deferred = {});

}  // namespace rudivir::core::nodes
