// Runs one edge node directly from a registry filled by register_all_nodes: the node is
// created from a JSON configuration and executed once on JSON inputs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/registration.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::testing {

inline const core::NodeRegistry& full_registry() {
  static const core::NodeRegistry* registry = [] {
    auto* r = new core::NodeRegistry();
    register_all_nodes(*r);
    return r;
  }();
  return *registry;
}

// The outputs, or the display text of the node's error.
inline std::expected<core::ValueMap, std::string> run_node(std::string_view type, const core::ValueMap& config,
                                                           core::ValueMap inputs) {
  auto node = full_registry().create(type, config);
  if (!node) return std::unexpected("create: " + node.error().message());
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  auto out = (*node)->execute(ctx, std::move(inputs));
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

inline std::expected<core::ValueMap, std::string> run_node(std::string_view type, std::string_view inputs,
                                                           std::string_view config = "{}") {
  return run_node(type, json_map(config), json_map(inputs));
}

// The outputs of a run that must succeed.
inline core::ValueMap ok(std::string_view type, std::string_view inputs, std::string_view config = "{}") {
  auto out = run_node(type, inputs, config);
  EXPECT_TRUE(out.has_value()) << type << " " << inputs << ": " << (out ? "" : out.error());
  return out ? std::move(*out) : core::ValueMap();
}

// The error text of a run that must fail.
inline std::string err(std::string_view type, std::string_view inputs, std::string_view config = "{}") {
  auto out = run_node(type, inputs, config);
  EXPECT_FALSE(out.has_value()) << type << " " << inputs;
  return out ? std::string() : out.error();
}

}  // namespace rudivir::nodes::testing
