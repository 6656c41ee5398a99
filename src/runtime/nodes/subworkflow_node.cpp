#include "runtime/nodes/subworkflow_node.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/async/race.h"
#include "core/workflow_builder.h"
#include "core/workflow_definition.h"
#include "runtime/runtime.h"

namespace rudivir::runtime::nodes {

namespace {

using core::NodeError;
using core::ParamDef;
using core::ParamType;

ParamDef param(std::string_view name, ParamType type, std::string_view description) {
  ParamDef p;
  p.name = core::SharedText(name);
  p.param_type = std::move(type);
  p.description = std::string(description);
  return p;
}

struct Params {
  std::vector<ParamDef> inputs;
  std::vector<ParamDef> outputs;
};

// Immutable and shared by every node of the type.
const Params& params() {
  static const Params p{
      {param("data", ParamType::Kind::Any, "Data forwarded to sub-workflow as workflow inputs"),
       param("definition", ParamType::Kind::String,
             "WorkflowDefinition JSON consumed by the factory at build")},
      {param("results", ParamType::Kind::Object, "Flattened outputs from all inner nodes")}};
  return p;
}

// Our errors carry their cause as display text only, so the whole chain goes into it: a
// message such as "node 'a' failed" alone would hide why the inner node failed.
std::string node_error_chain(const NodeError& e) {
  std::string text = e.message();
  if (const auto* failed = e.get_if<NodeError::ExecutionFailed>(); failed && failed->source) {
    text += ": ";
    text += *failed->source;
  }
  return text;
}

std::string build_error_chain(const core::BuildError& e) {
  std::string text = e.message();
  if (const NodeError* source = e.source()) {
    text += ": ";
    text += node_error_chain(*source);
  }
  return text;
}

std::string run_error_chain(const RuntimeError& e) {
  std::string text = e.message();
  if (const auto* node = e.get_if<RuntimeError::NodeFailed>()) {
    text += ": ";
    text += node_error_chain(node->source);
  } else if (const auto* build = e.get_if<RuntimeError::BuildFailed>()) {
    text += ": ";
    text += build_error_chain(build->source);
  } else if (auto source = e.source_message()) {
    text += ": ";
    text += *source;
  }
  return text;
}

}  // namespace

core::NodeMetadata subworkflow_node_metadata() {
  core::NodeMetadata m;
  m.type_name = std::string(kSubworkflowNodeType);
  m.description = "Executes a nested sub-workflow as a single node";
  m.category = "system";
  m.inputs = params().inputs;
  m.outputs = params().outputs;
  m.version = "0.1.0";
  m.author = "Rudivir Authors";
  m.tags = {"system", "subworkflow", "composition"};
  return m;
}

std::span<const ParamDef> SubworkflowNode::input_params() const noexcept {
  return params().inputs;
}

std::span<const ParamDef> SubworkflowNode::output_params() const noexcept {
  return params().outputs;
}

core::ValueMap flatten_subworkflow_results(NodeMap<core::ValueMap> results) {
  core::ValueMap out;
  std::string key;
  for (auto& [node_id, outputs] : results) {
    for (auto& [name, value] : outputs) {
      key.assign(node_id);
      key.push_back('.');
      key.append(name.view());
      out.insert(std::string_view(key), std::move(value));
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<core::ValueMap, NodeError>> SubworkflowNode::execute_async(
    const core::ExecutionContext& /*ctx*/, core::ValueMap inputs) const {
  namespace asio = boost::asio;
  using Outcome = std::expected<ExecutionResult, RuntimeError>;
  // A runtime per execution: the inner run takes permits from its own limit, never from the
  // outer runtime's, so a nested run cannot starve the level that waits for it.
  auto created = Runtime::create(RuntimeConfig{}, registry_);
  if (!created) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("sub-workflow execution failed: {}", created.error()), created.error()));
  }
  std::shared_ptr<Runtime> inner = std::move(*created);

  // The inner run is a task of its own on this strand rather than awaited in place: a
  // cancellation of this body then stops it through the inner runtime's cancel, so it ends in
  // its terminal transition instead of being torn down half-way (which the runtime reports as
  // an abandoned run).
  auto done = std::make_shared<core::async::Channel<Outcome>>(1);
  auto executor = co_await asio::this_coro::executor;
  auto running = inner->execute(workflow_, std::move(inputs));
  asio::co_spawn(executor, std::move(running),
                 [done](std::exception_ptr error, Outcome outcome) {
                   if (error) {
                     outcome = std::unexpected(
                         RuntimeError::internal("the sub-workflow run raised an exception"));
                   }
                   (void)done->try_send(std::move(outcome));
                 });
  auto receiving = done->receive();
  auto received = co_await std::move(receiving);
  if (!received) {
    co_await asio::this_coro::reset_cancellation_state();
    // The run may not be registered yet when the cancellation comes: ask again until it ends.
    while (true) {
      for (const std::string& id : inner->in_flight_run_ids()) (void)inner->cancel(id);
      auto waiting = core::async::with_timeout(done->receive(), std::chrono::milliseconds(1));
      auto ended = co_await std::move(waiting);
      if (ended || ended.error().kind() != core::async::AsyncError::Kind::TimedOut) break;
    }
    co_return std::unexpected(NodeError::cancelled());
  }
  inner.reset();
  Outcome& result = *received;
  if (!result) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("sub-workflow execution failed: {}", result.error().message()),
        run_error_chain(result.error())));
  }
  co_return flatten_subworkflow_results(std::move(result->results));
}

SubworkflowNodeFactory::SubworkflowNodeFactory(std::shared_ptr<const core::NodeRegistry> inner)
    : metadata_(subworkflow_node_metadata()), inner_(std::move(inner)) {}

std::expected<std::unique_ptr<core::Node>, NodeError> SubworkflowNodeFactory::create(
    core::ValueMap config) const {
  const core::Value* definition = config.get("definition");
  if (definition == nullptr) return std::unexpected(NodeError::missing_input("definition"));
  const auto text = definition->as_str();
  if (!text) {
    return std::unexpected(NodeError::invalid_input("definition", "String", definition->debug()));
  }
  auto parsed = core::WorkflowDefinition::from_json(*text);
  if (!parsed) {
    return std::unexpected(NodeError::invalid_input(
        "definition", "valid WorkflowDefinition JSON",
        fmt::format("JSON parse error: {}", parsed.error().to_string())));
  }
  auto built = core::WorkflowBuilder::from_definition(*parsed).build(*inner_);
  if (!built) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("failed to build sub-workflow: {}", built.error().message()),
        build_error_chain(built.error())));
  }
  return std::make_unique<SubworkflowNode>(std::move(*built), inner_);
}

std::unique_ptr<core::NodeFactory> subworkflow_node_registration(
    std::shared_ptr<const core::NodeRegistry> inner) {
  return std::make_unique<SubworkflowNodeFactory>(std::move(inner));
}

}  // namespace rudivir::runtime::nodes
