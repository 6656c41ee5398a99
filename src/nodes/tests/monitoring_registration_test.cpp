/*
 * Checks what the monitoring registration puts into a node registry and how that metadata compares
 * with the nodes created from it. Both tests fill a registry of their own first and then look
 * types up by name. One registers twice and expects the same type list, the other sets the
 * parameter counts in the metadata beside those of live nodes.
 */
#include <gtest/gtest.h>

#include "core/node_registry.h"
#include "nodes/monitoring/monitoring_nodes.h"

namespace rudivir::nodes {
namespace {

TEST(MonitoringRegistration, SecondPassChangesNothing) {
  core::NodeRegistry registry;
  register_monitoring_nodes(registry);
  const auto first = registry.list_types();
  register_monitoring_nodes(registry);
  EXPECT_EQ(registry.list_types(), first);
  for (const std::string_view name : first) {
    const core::NodeMetadata* meta = registry.get(name);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->category, "monitoring");
    EXPECT_EQ(meta->tags.front(), "monitoring");
    EXPECT_EQ(meta->version, "0.1.0");
    // Metadata parameters carry no descriptions, while the inputs of created nodes do, as the next
    // test checks.
    for (const auto& param : meta->inputs) EXPECT_FALSE(param.description.has_value()) << name;
    for (const auto& param : meta->outputs) EXPECT_FALSE(param.description.has_value()) << name;
  }
}

TEST(MonitoringRegistration, NodeListsAreFullerThanMetadata) {
  core::NodeRegistry registry;
  register_monitoring_nodes(registry);
  struct Case {
    std::string_view type;
    std::size_t metadata_inputs, node_inputs, metadata_outputs, node_outputs;
  };
  // In five rows the node has more inputs than its metadata, such as 3 against 2 for
  // HealthCheckNode. PerformanceBenchmarkNode agrees on both sides.
  for (const Case& c : {Case{"HealthCheckNode", 2, 3, 4, 4}, Case{"PerformanceAnomalyNode", 3, 5, 4, 4},
                        Case{"TransactionMonitorNode", 4, 5, 4, 6}, Case{"DeadlockDetectorNode", 1, 2, 4, 4},
                        Case{"LogProcessorNode", 3, 4, 4, 5}, Case{"PerformanceBenchmarkNode", 3, 3, 9, 9}}) {
    const core::NodeMetadata* meta = registry.get(c.type);
    ASSERT_NE(meta, nullptr) << c.type;
    EXPECT_EQ(meta->inputs.size(), c.metadata_inputs) << c.type;
    EXPECT_EQ(meta->outputs.size(), c.metadata_outputs) << c.type;
    // The key "unread" shows that creation accepts a configuration key it does not know.
    auto node = registry.create(c.type, core::ValueMap{{"unread", core::Value(1)}});
    ASSERT_TRUE(node.has_value()) << c.type;
    EXPECT_EQ((*node)->input_params().size(), c.node_inputs) << c.type;
    EXPECT_EQ((*node)->output_params().size(), c.node_outputs) << c.type;
    for (const auto& param : (*node)->input_params()) EXPECT_TRUE(param.description.has_value()) << c.type;
  }
}

}  // namespace
}  // namespace rudivir::nodes
