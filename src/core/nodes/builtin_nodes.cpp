/*
 * Fills a NodeRegistry with the core types, group by group. Types go in through a factory
 * template, through ParallelNode's own factory, or through makers the caller supplies. Each step
 * passes on register_factory's refusal, which ends its group, while register_builtin_core_nodes
 * runs the groups independently and picks the error to return. Nothing is rolled back on a
 * refusal: types registered before it stay in the registry.
 */
#include "core/nodes/builtin_nodes.h"

#include "core/nodes/control_flow/control_flow_nodes.h"
#include "core/nodes/internal/core_node.h"
#include "core/nodes/node_catalog.h"
#include "core/nodes/system/system_nodes.h"
#include "core/nodes/transform/math_operations_node.h"
#include "core/nodes/transform/schema_format_nodes.h"
#include "core/nodes/transform/structure_nodes.h"
#include "core/nodes/transform/text_nodes.h"

namespace rudivir::core::nodes {
namespace {

using Result = std::expected<void, RegistrationError>;

// Builds the factory without arguments, unlike the deferred makers, which are handed their
// metadata.
template <class NodeT>
Result add(NodeRegistry& registry) {
  return registry.register_factory(std::make_unique<internal::CoreNodeFactory<NodeT>>());
}

// A maker may return null to decline its type. That counts as success, so the group goes on and
// register_factory is not handed the null.
Result add_made(NodeRegistry& registry, std::unique_ptr<NodeFactory> factory) {
  if (!factory) return {};
  return registry.register_factory(std::move(factory));
}

}  // namespace

Result register_system_nodes(NodeRegistry& registry) {
  if (auto r = add<NoOpNode>(registry); !r) return r;
  return add<LogNode>(registry);
}

Result register_control_flow_nodes(NodeRegistry& registry,
                                   const DeferredControlFlowFactories& deferred) {
  if (auto r = add<SwitchNode>(registry); !r) return r;
  if (auto r = add<MergeNode>(registry); !r) return r;
  // Calling an empty std::function throws std::bad_function_call, so each maker is tested first.
  // The fixed places of these blocks keep the registration order the same whichever makers are
  // set.
  if (deferred.loop) {
    if (auto r = add_made(registry, deferred.loop(core_node_metadata(CoreNodeType::Loop))); !r) {
      return r;
    }
  }
  if (auto r = add<ConditionalNode>(registry); !r) return r;
  if (deferred.wait) {
    auto factory = deferred.wait(core_node_metadata(CoreNodeType::Wait), kWaitDefaultDurationMs);
    if (auto r = add_made(registry, std::move(factory)); !r) return r;
  }
  // ParallelNode has its own factory class because it holds the default branch names for
  // configurations without `branches`.
  if (auto r = registry.register_factory(std::make_unique<ParallelNodeFactory>()); !r) return r;
  if (deferred.error_handler) {
    auto factory = deferred.error_handler(core_node_metadata(CoreNodeType::ErrorHandler));
    if (auto r = add_made(registry, std::move(factory)); !r) return r;
  }
  if (deferred.retry) {
    if (auto r = add_made(registry, deferred.retry(core_node_metadata(CoreNodeType::Retry))); !r) {
      return r;
    }
  }
  return add<GateNode>(registry);
}

Result register_transform_nodes(NodeRegistry& registry) {
  if (auto r = add<JSONTransformNode>(registry); !r) return r;
  if (auto r = add<TextTransformNode>(registry); !r) return r;
  if (auto r = add<DataMapperNode>(registry); !r) return r;
  if (auto r = add<SchemaValidatorNode>(registry); !r) return r;
  if (auto r = add<FormatConverterNode>(registry); !r) return r;
  if (auto r = add<ArrayOperationsNode>(registry); !r) return r;
  if (auto r = add<StringOperationsNode>(registry); !r) return r;
  return add<MathOperationsNode>(registry);
}

Result register_builtin_core_nodes(NodeRegistry& registry,
                                   const DeferredControlFlowFactories& deferred) {
  // All three groups run before any result is looked at. If SwitchNode is taken, its group stops
  // there, yet the system and transform types are still registered and the SwitchNode error is
  // returned. When several groups are refused, the earliest group's error is the one reported.
  Result first = register_system_nodes(registry);
  Result control = register_control_flow_nodes(registry, deferred);
  Result transform = register_transform_nodes(registry);
  if (!first) return first;
  if (!control) return control;
  return transform;
}

}  // namespace rudivir::core::nodes
