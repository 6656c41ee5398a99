/*
 * Pins the exact texts and accessors of the errors raised while a workflow is built. One table
 * holds an example of each kind listed, with its display message and its debug form, and a single
 * loop compares them with what the error returns. Two further tests cover what the table leaves
 * out: escaping in the debug form, and the path from an error to the node error that caused it.
 * Changing a message or a field name means changing its row here.
 */
#include "core/build_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::core {
namespace {

using E = BuildError;

TEST(BuildError, EveryVariantDisplaysItsFixedMessage) {
  // Shared by the cycle rows. The same list shows as [b, c] in messages and as ["b", "c"] in debug
  // forms.
  const std::vector<std::string> bc = {"b", "c"};
  struct Case {
    BuildError error;
    E::Kind kind;
    std::string message;
    std::string debug;
  };
  // Each debug form names the variant and then its fields in order. Node lists keep the order they
  // were given, so {"b", "a"} is not sorted. The nested cause in the NodeCreationFailed row is
  // taken from NodeError's own debug(), which leaves the format of that type free to change
  // without breaking this table.
  const std::vector<Case> cases = {
      {E::UnknownNodeType{"Foo"}, E::Kind::UnknownNodeType, "unknown node type: Foo",
       R"(UnknownNodeType { type_name: "Foo" })"},
      {E::DuplicateNodeId{"a"}, E::Kind::DuplicateNodeId, "duplicate node ID: a",
       R"(DuplicateNodeId { node_id: "a" })"},
      {E::InvalidConnection{"a", "out", "zz", "in",
                            "target node 'zz' does not exist in the workflow"},
       E::Kind::InvalidConnection,
       "invalid connection from a.out to zz.in: target node 'zz' does not exist in the workflow",
       R"(InvalidConnection { source_node: "a", source_output: "out", target_node: "zz", )"
       R"(target_input: "in", reason: "target node 'zz' does not exist in the workflow" })"},
      {E::GateBypassed{"g", "a", "out", "b", "in"}, E::Kind::GateBypassed,
       "connection from a.out to b.in is declared BOTH directly and through gate 'g'; the direct "
       "connection bypasses the gate, so the gate can never take effect \u2014 remove the direct "
       "`connect(a, out, b, in)`",
       R"(GateBypassed { gate_node_id: "g", source_node: "a", source_output: "out", )"
       R"(target_node: "b", target_input: "in" })"},
      {E::CycleDetected{{"b", "a"}}, E::Kind::CycleDetected, "cycle detected involving nodes: b, a",
       R"(CycleDetected { nodes: ["b", "a"] })"},
      {E::NodeCreationFailed{"x", "T", NodeError::missing_input("k")}, E::Kind::NodeCreationFailed,
       "failed to create node 'x' (type: T)",
       R"(NodeCreationFailed { node_id: "x", type_name: "T", source: )" +
           NodeError::missing_input("k").debug() + " }"},
      {E::EmptyWorkflow{}, E::Kind::EmptyWorkflow, "workflow has no nodes", "EmptyWorkflow"},
      {E::CycleMissingMaxIterations{bc, 10000}, E::Kind::CycleMissingMaxIterations,
       "cycle group involving nodes [b, c] declares no max_iterations; every declared cycle must "
       "bound its iterations (1..=10000)",
       R"(CycleMissingMaxIterations { cycle_nodes: ["b", "c"], cap: 10000 })"},
      {E::CycleIterationLimitExceedsCap{bc, 10001, 10000}, E::Kind::CycleIterationLimitExceedsCap,
       "cycle group involving nodes [b, c] declares max_iterations=10001, outside the permitted "
       "range 1..=10000; the cap is not configurable",
       R"(CycleIterationLimitExceedsCap { cycle_nodes: ["b", "c"], declared: 10001, cap: 10000 })"},
      {E::CycleHistoryWindowTooSmall{bc, 5, 3}, E::Kind::CycleHistoryWindowTooSmall,
       "cycle group involving nodes [b, c] retains 3 iteration(s) of history but a termination "
       "condition declares a lookback of 5",
       R"(CycleHistoryWindowTooSmall { cycle_nodes: ["b", "c"], required: 5, configured: 3 })"},
      {E::CycleHistoryWindowTooLarge{bc, 65, 64}, E::Kind::CycleHistoryWindowTooLarge,
       "cycle group involving nodes [b, c] requests 65 iteration(s) of history, above the cap of "
       "64",
       R"(CycleHistoryWindowTooLarge { cycle_nodes: ["b", "c"], requested: 65, cap: 64 })"},
      {E::CycleTerminationTooComplex{bc, 32, 64}, E::Kind::CycleTerminationTooComplex,
       "cycle group involving nodes [b, c] declares a termination condition too complex to "
       "validate (nesting depth must stay under 32, and no all/any may exceed 64 sub-conditions)",
       R"(CycleTerminationTooComplex { cycle_nodes: ["b", "c"], max_depth: 32, max_breadth: 64 })"},
      {E::CycleTerminationUnknownNode{bc, "ghost"}, E::Kind::CycleTerminationUnknownNode,
       "cycle group involving nodes [b, c] declares a termination condition addressing node "
       "'ghost', which is not in this workflow",
       R"(CycleTerminationUnknownNode { cycle_nodes: ["b", "c"], node_id: "ghost" })"},
      {E::CycleDeclarationNotACycle{"<unnamed>", {}}, E::Kind::CycleDeclarationNotACycle,
       "cycle declaration '<unnamed>' over nodes [] does not describe exactly one cycle in this "
       "graph",
       R"(CycleDeclarationNotACycle { cycle_name: "<unnamed>", nodes: [] })"},
      {E::GateDeclaredButNodeDoesNotGate{"n", "NoOpNode"}, E::Kind::GateDeclaredButNodeDoesNotGate,
       "node 'n' (type: NoOpNode) declares a 'when' predicate but does not gate; its `Node::gate` "
       "returns NotAGate",
       R"(GateDeclaredButNodeDoesNotGate { node_id: "n", type_name: "NoOpNode" })"},
  };
  // Adding or dropping a row needs this number changed as well, so a row can't vanish unnoticed.
  ASSERT_EQ(cases.size(), 15u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The kind's name is the debug form up to its first space. "EmptyWorkflow" has no fields and
    // no space: find returns npos, and substr then yields the whole text.
    EXPECT_EQ(build_error_kind_name(c.kind), c.debug.substr(0, c.debug.find(' ')));
    // NodeCreationFailed is the one kind in the table that carries a cause; for the others
    // source() must be null.
    EXPECT_EQ(c.error.source() != nullptr, c.kind == E::Kind::NodeCreationFailed);
  }
}

TEST(BuildError, DebugFormEscapesTexts) {
  const BuildError error = E::DuplicateNodeId{"a\"b\\c\nd"};
  // In the raw literal the backslashes are real characters: the quote becomes \", the backslash
  // becomes two, and the line break becomes a backslash followed by n. The result stays on one
  // line and the quoted id keeps a clear end.
  EXPECT_EQ(error.debug(), R"(DuplicateNodeId { node_id: "a\"b\\c\nd" })");
  // The display form stays raw: ids reach the user as they were given.
  EXPECT_EQ(error.message(), "duplicate node ID: a\"b\\c\nd");
}

// The message leaves out the cause's text, so a caller that wants "bad config" in its output has
// to follow source() itself.
TEST(BuildError, CauseIsTheFactoryError) {
  const BuildError error = E::NodeCreationFailed{"x", "T", NodeError::internal("bad config")};
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->kind(), NodeError::Kind::Internal);
  EXPECT_EQ(error.message().find("bad config"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::core
