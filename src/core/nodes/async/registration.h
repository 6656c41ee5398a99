// The factory makers of LoopNode, WaitNode, ErrorHandlerNode and RetryNode for the built-in
// registration (core/nodes/builtin_nodes.h), which leaves their places to them:
//
//   register_builtin_core_nodes(registry, waiting_control_flow_factories());
//
// or, the same in one call, register_all_builtin_core_nodes(registry).
#pragma once

#include <expected>

#include "core/node_registry.h"
#include "core/nodes/builtin_nodes.h"

namespace rudivir::core::nodes {

DeferredControlFlowFactories waiting_control_flow_factories();

// All nineteen core types in their registration order; see register_builtin_core_nodes.
std::expected<void, RegistrationError> register_all_builtin_core_nodes(NodeRegistry& registry);

}  // namespace rudivir::core::nodes
