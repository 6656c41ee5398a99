// The catalogue of the nineteen core node types: their metadata records as the registry
// shows them and the parameter lists their node objects declare. The two differ only in
// descriptions (records of the control-flow and transform types carry none) and in the
// RetryNode "attempt" default (instance lists only).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/node.h"

namespace rudivir::core::nodes {

// The core types in registration order.
enum class CoreNodeType : std::uint8_t {
  NoOp,
  Log,
  Switch,
  Merge,
  Loop,
  Conditional,
  Wait,
  Parallel,
  ErrorHandler,
  Retry,
  Gate,
  JsonTransform,
  TextTransform,
  DataMapper,
  SchemaValidator,
  FormatConverter,
  ArrayOperations,
  StringOperations,
  MathOperations,
};

inline constexpr std::size_t kCoreNodeTypeCount = 19;

// "NoOpNode", "LogNode", ... (static text).
std::string_view core_node_type_name(CoreNodeType type) noexcept;

// The parameter lists a node object of the type declares, with descriptions on every
// parameter. Built once per process and shared by every node of the type.
struct ParamLists {
  std::vector<ParamDef> inputs;
  std::vector<ParamDef> outputs;
};
const ParamLists& core_node_params(CoreNodeType type);

// The registry record of the type (a fresh copy).
NodeMetadata core_node_metadata(CoreNodeType type);

// The LoopNode's and DataMapperNode's instance lists (shared with their node objects).
inline const ParamLists& loop_node_params() { return core_node_params(CoreNodeType::Loop); }
inline const ParamLists& data_mapper_params() {
  return core_node_params(CoreNodeType::DataMapper);
}

// The configuration keys that the type's factory reads (cases and default_branch of the
// switch, when of the gate, ...), empty for the types whose factories read nothing. The
// type's nodes report them as their settings (core::SettingKeys): the runtime merges
// configuration into inputs and accepts these keys besides the declared inputs, so a
// configured node is not refused for its own settings.
std::span<const std::string_view> core_factory_config_keys(CoreNodeType type) noexcept;
// The same by type name; empty for a name that is not a core type.
std::span<const std::string_view> core_factory_config_keys(std::string_view type_name) noexcept;

}  // namespace rudivir::core::nodes
