/*
 * Checks what the enterprise nodes and their helpers have in common: registry metadata, input
 * definitions, the seconds clock and identifier generation. Each node type in the table is looked
 * up as static metadata and then created as an instance, and the two input lists are compared
 * position by position. The clock test captures log events, since only they tell a true zero from
 * a clamped negative time.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/enterprise/enterprise_support.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

TEST(EnterpriseFamily, MetadataShape) {
  struct Case {
    std::string_view type;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"BatchProcessorNode", {"enterprise", "batch", "processing", "concurrency"}},
      {"DataLineageNode", {"enterprise", "lineage", "governance", "data"}},
      {"DataRetentionPolicyNode", {"enterprise", "retention", "compliance", "data"}},
      {"GDPRComplianceNode", {"enterprise", "gdpr", "compliance", "privacy"}},
      {"TenantAssignmentNode", {"enterprise", "tenant", "multi-tenancy", "isolation"}},
      {"MCPServiceDiscoveryNode", {"enterprise", "mcp", "discovery", "service-registry"}},
      {"EnterpriseMCPExecutorNode", {"enterprise", "mcp", "executor", "failover"}},
      {"EnterpriseAuditLoggerNode", {"enterprise", "audit", "compliance", "signature"}},
  };
  for (const Case& c : cases) {
    const core::NodeMetadata* found = full_registry().get(c.type);
    ASSERT_NE(found, nullptr) << c.type;
    const core::NodeMetadata& m = *found;
    EXPECT_EQ(m.category, "enterprise");
    EXPECT_EQ(m.version, "0.1.0");
    EXPECT_EQ(m.author, "Rudivir Authors");
    EXPECT_EQ(m.tags, c.tags);
    // Registry metadata carries no descriptions or defaults, while the created node must describe
    // each of these same inputs, as checked further down.
    for (const auto* list : {&m.inputs, &m.outputs}) {
      for (const core::ParamDef& def : *list) {
        EXPECT_FALSE(def.description.has_value()) << c.type << " " << def.name.view();
        EXPECT_FALSE(def.default_value.has_value());
      }
    }
    for (const core::ParamDef& def : m.outputs) EXPECT_FALSE(def.required);

    auto node = full_registry().create(c.type, json_map(R"({"signing_key": "k"})"));
    ASSERT_TRUE(node);
    // A networked member also lists the library's private-target switch, last.
    ASSERT_GE((*node)->input_params().size(), m.inputs.size());
    for (std::size_t i = 0; i < m.inputs.size(); ++i) {
      const core::ParamDef& def = (*node)->input_params()[i];
      EXPECT_EQ(def.name, m.inputs[i].name);
      EXPECT_EQ(def.param_type, m.inputs[i].param_type);
      EXPECT_EQ(def.required, m.inputs[i].required);
      EXPECT_TRUE(def.description.has_value() && !def.description->empty()) << def.name.view();
    }
  }
}

TEST(EnterpriseFamily, ClockDropsFractionsAndFloorsAtTheEpoch) {
  CaptureEnterpriseLogs logs;
  // The input is 1,700,000,000.9 seconds, so rounding would give a result one higher.
  EXPECT_EQ(enterprise::enterprise_secs_from_nanos(1'700'000'000'900'000'000), 1'700'000'000u);
  EXPECT_EQ(enterprise::enterprise_secs_from_nanos(0), 0u);
  // Zero is a valid time and must not warn; the two negative calls that follow account for the two
  // events.
  EXPECT_TRUE(logs.sink().events().empty());
  EXPECT_EQ(enterprise::enterprise_secs_from_nanos(-1), 0u);
  EXPECT_EQ(enterprise::enterprise_secs_from_nanos(-5'000'000'000), 0u);
  auto events = logs.sink().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_EQ(events[0].target, "rudivir_nodes::enterprise");
  EXPECT_TRUE(events[0].event.starts_with("system clock before Unix epoch: ")) << events[0].event;
  EXPECT_TRUE(events[0].event.ends_with(", falling back to 0")) << events[0].event;
  EXPECT_GT(enterprise::enterprise_now_secs(), 1'700'000'000u);
}

TEST(EnterpriseFamily, FreshIdentifiersAreVersionFourAndDistinct) {
  auto a = enterprise::fresh_identifier();
  auto b = enterprise::fresh_identifier();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  // In the 8-4-4-4-12 layout the version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ((*a)[14], '4');
  // Comparing with a lowered copy proves there are no capitals. The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  EXPECT_EQ(*a, [&] {
    std::string lower = *a;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }());
}

}  // namespace
}  // namespace rudivir::nodes::testing
