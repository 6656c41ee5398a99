// Helpers shared by the core node tests: JSON-literal values and running a core node
// created through a registry that holds the built-in types.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string_view>

#include "core/json.h"
#include "core/node_registry.h"
#include "core/nodes/builtin_nodes.h"

namespace rudivir::core::nodes::testing {

inline Value J(std::string_view json) {
  auto v = read_json_value(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? std::move(*v) : Value();
}

inline ValueMap M(std::string_view json) {
  auto v = read_json_value_map(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? std::move(*v) : ValueMap();
}

inline const NodeRegistry& core_registry() {
  static const NodeRegistry registry = [] {
    NodeRegistry r;
    (void)register_builtin_core_nodes(r);
    return r;
  }();
  return registry;
}

inline std::expected<ValueMap, NodeError> run_node(std::string_view type, ValueMap inputs,
                                                   ValueMap config = {}) {
  auto node = core_registry().create(type, std::move(config));
  if (!node) return std::unexpected(node.error());
  ExecutionContext ctx{"run-1", "node-1", {}, {}};
  return (*node)->execute(ctx, std::move(inputs));
}

// The "result" output as JSON text, or "ERR: " and the error's message.
inline std::string result_text(const std::expected<ValueMap, NodeError>& out) {
  if (!out) return "ERR: " + out.error().message();
  const Value* r = out->get("result");
  if (r == nullptr) return "<no result>";
  return to_json(*r);
}

}  // namespace rudivir::core::nodes::testing
