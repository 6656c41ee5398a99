/*
 * Supplies the factory makers that the built-in registration calls with each type's metadata.
 * LoopNode and ErrorHandlerNode share a template that drops the configuration, while WaitNode and
 * RetryNode have factories that read it. The makers capture nothing, and filling the struct builds
 * no factory: that happens when registration calls them.
 */
#include "core/nodes/async/registration.h"

#include <memory>
#include <utility>

#include "core/nodes/async/error_handler_node.h"
#include "core/nodes/async/loop_node.h"
#include "core/nodes/async/retry_node.h"
#include "core/nodes/async/wait_node.h"

namespace rudivir::core::nodes {

namespace {

// A type whose nodes need nothing from the configuration: it is discarded.
template <class NodeT>
class ConfigFreeFactory final : public NodeFactory {
 public:
  explicit ConfigFreeFactory(NodeMetadata metadata) : metadata_(std::move(metadata)) {}
  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap /*config*/) const override {
    return std::make_unique<NodeT>();
  }
  // Refers into the factory, so the reference lasts no longer than the factory does.
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
};

}  // namespace

DeferredControlFlowFactories waiting_control_flow_factories() {
  DeferredControlFlowFactories f;
  f.loop = [](NodeMetadata m) -> std::unique_ptr<NodeFactory> {
    return std::make_unique<ConfigFreeFactory<LoopNode>>(std::move(m));
  };
  // The registering code picks default_ms; the factory keeps it for configurations without an
  // integer `duration_ms`.
  f.wait = [](NodeMetadata m, std::uint64_t default_ms) -> std::unique_ptr<NodeFactory> {
    return std::make_unique<WaitNodeFactory>(std::move(m), default_ms);
  };
  f.error_handler = [](NodeMetadata m) -> std::unique_ptr<NodeFactory> {
    return std::make_unique<ConfigFreeFactory<ErrorHandlerNode>>(std::move(m));
  };
  f.retry = [](NodeMetadata m) -> std::unique_ptr<NodeFactory> {
    return std::make_unique<RetryNodeFactory>(std::move(m));
  };
  return f;
}

std::expected<void, RegistrationError> register_all_builtin_core_nodes(NodeRegistry& registry) {
  return register_builtin_core_nodes(registry, waiting_control_flow_factories());
}

}  // namespace rudivir::core::nodes
