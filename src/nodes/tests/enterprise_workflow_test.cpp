// Enterprise nodes wired into one workflow and run by the runtime: the asynchronous
// batch processor beside the synchronous lineage and audit nodes.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/workflow_builder.h"
#include "nodes/registration.h"
#include "nodes/tests/enterprise_test_support.h"
#include "nodes/tests/json_fixture.h"
#include "runtime/runtime.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;

// Builds three nodes with no connections between them, runs them from one shared input map and
// reads each node's outputs under the name it was given in the builder.
TEST(EnterpriseWorkflow, FamilyRunsUnderTheRuntime) {
  auto registry = std::make_shared<core::NodeRegistry>();
  register_all_nodes(*registry);
  auto rt = runtime::Runtime::create({}, registry);
  ASSERT_TRUE(rt.has_value());

  core::WorkflowBuilder b;
  b.add_node("BatchProcessorNode", "batch", json_map(R"({"batch_size": 2, "concurrency": 2})"))
      .add_node("DataLineageNode", "lineage", {})
      .add_node("EnterpriseAuditLoggerNode", "audit", json_map(R"({"signing_key": "k"})"));
  // The builder is given up here, so b must not be used afterwards.
  auto wf = std::move(b).build(*registry);
  ASSERT_TRUE(wf.has_value()) << wf.error().message();

  // The lineage id needs the unique prefix because the stores outlive this test.
  const std::string id = testing::unique_prefix() + "wf";
  ValueMap inputs = json_map(R"({"items": [1, null, {"a": 2}], "operation": "record_source",
                                 "event_type": "e", "actor_id": "a", "action": "x"})");
  inputs.insert("data_id", Value(id));
  auto result = (*rt)->execute_blocking(*wf, std::move(inputs));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Of the three items, 1 and the object succeed and null fails. The failed item does not fail the
  // run.
  EXPECT_EQ(*result->results.at("batch").get("processed"), Value(2));
  EXPECT_EQ(*result->results.at("batch").get("failed"), Value(1));
  EXPECT_EQ(*result->results.at("lineage").get("lineage_id"), Value(id));
  // Only the length of the signature is checked. A value that is not a string becomes empty text
  // and fails.
  EXPECT_EQ(result->results.at("audit").get("signature")->as_str().value_or("").size(), 64u);
}

}  // namespace
}  // namespace rudivir::nodes
