/*
 * Tests WorkflowBuilder from adding nodes and connections to the finished Workflow or the
 * BuildError. Stub nodes and factories stand in a shared registry, and a global count of live
 * nodes shows whether builds release what they created. Most tests describe a graph as ids and
 * "a>b" strings, build it, then read levels, order and incoming edges back as ids. Building
 * consumes the builder, so a test that needs it twice copies it first. The expected orders and
 * messages are exact, including the order among nodes that do not depend on each other.
 */
#include "core/workflow_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

namespace rudivir::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Levels = std::vector<std::vector<std::uint32_t>>;

// Raised and lowered by TestNode's constructor and destructor. Tests compare it with absolute
// numbers, so a workflow that outlives its own test would upset later ones.
std::atomic<int> live_nodes{0};

class TestNode final : public Node {
 public:
  explicit TestNode(std::string_view type_name) : type_name_(type_name) { ++live_nodes; }
  ~TestNode() override { --live_nodes; }
  std::string_view type_name() const noexcept override { return type_name_; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const ExecutionContext&,
                                             ValueMap inputs) const override {
    return inputs;
  }
  // Only the type named GateNode gates, like the real one.
  GateVerdict gate(const ValueMap& inputs) const override {
    // An inert verdict is enough for the build to treat the node as a gate. The base class answer
    // marks a node that does not gate.
    return type_name_ == "GateNode" ? GateVerdict::inert() : Node::gate(inputs);
  }

 private:
  // Does not own the text. It points into the factory's metadata, which outlives the nodes because
  // registry() keeps its factories until the program ends.
  std::string_view type_name_;
};

// Creates TestNodes; refuses a configuration that holds "refuse".
class TestFactory final : public NodeFactory {
 public:
  explicit TestFactory(std::string type_name) { metadata_.type_name = std::move(type_name); }
  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const override {
    // Only the key's presence counts, so any value under "refuse" makes creation fail.
    if (config.contains("refuse")) return std::unexpected(NodeError::internal("bad config"));
    return std::make_unique<TestNode>(metadata_.type_name);
  }
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
};

// Built once, on first use, and shared by the tests. A type name left out here, such as "Nope", is
// what the tests use to provoke an unknown type. EXPECT_TRUE is needed inside the lambda, as
// ASSERT_TRUE cannot be used where a value is returned.
const NodeRegistry& registry() {
  static const NodeRegistry instance = [] {
    NodeRegistry r;
    for (const char* type : {"T", "GateNode", "Other"}) {
      EXPECT_TRUE(r.register_factory(std::make_unique<TestFactory>(type)).has_value());
    }
    return r;
  }();
  return instance;
}

// Builds a graph that is expected to be valid. On failure it records the build's message as a test
// failure and returns null.
WorkflowHandle built(WorkflowBuilder b) {
  auto result = std::move(b).build(registry());
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : nullptr;
}

// Turns node indices into ids and keeps their order, so expectations can be written with names.
std::vector<std::string> ids_of(const Workflow& wf, std::span<const NodeIndex> nodes) {
  std::vector<std::string> ids;
  for (NodeIndex n : nodes) ids.push_back(wf.node_id(n));
  return ids;
}

std::vector<std::vector<std::string>> level_ids(const Workflow& wf) {
  std::vector<std::vector<std::string>> out;
  for (const auto& level : wf.levels()) out.push_back(ids_of(wf, level));
  return out;
}

// Nodes of type T named by the ids; connections "a>b" from a.out to b.in.
WorkflowBuilder graph(const std::vector<std::string>& ids, const std::vector<std::string>& edges) {
  // Nodes get indices in the order of `ids`, starting at 0. An edge may name a node that is not in
  // the list, which the tests of invalid connections use.
  WorkflowBuilder b;
  for (const std::string& id : ids) b.add_node("T", id, {});
  for (const std::string& e : edges) {
    // Each edge must contain a '>', and the first one splits it: "a>zz" gives "a" and "zz".
    const auto gt = e.find('>');
    b.connect(e.substr(0, gt), "out", e.substr(gt + 1), "in");
  }
  return b;
}

// Several builders carry two faults at once, and the one reported shows which check runs first.
// Moving a check inside build() can therefore change the expected kind of a case here.
TEST(WorkflowBuilder, BuildErrorsInStepOrder) {
  struct Case {
    const char* name;
    WorkflowBuilder builder;
    BuildError::Kind kind;
    std::string message;
  };
  std::vector<Case> cases;
  {
    WorkflowBuilder b;
    // The connection names nodes that do not exist, yet the missing nodes are reported first.
    b.connect("a", "out", "b", "in");
    cases.push_back(
        {"no nodes", std::move(b), BuildError::Kind::EmptyWorkflow, "workflow has no nodes"});
  }
  {
    WorkflowBuilder b;
    // Holds both a repeated id and an unknown type. The repeated id wins although the unknown type
    // was added earlier.
    b.add_node("T", "a", {}).add_node("Nope", "b", {}).add_node("T", "a", {});
    cases.push_back({"duplicate id before unknown type", std::move(b),
                     BuildError::Kind::DuplicateNodeId, "duplicate node ID: a"});
  }
  {
    WorkflowBuilder b = graph({"a", "b"}, {"a>zz"});
    b.add_node("Nope", "c", {});
    cases.push_back({"unknown type before dangling connection", std::move(b),
                     BuildError::Kind::UnknownNodeType, "unknown node type: Nope"});
  }
  {
    WorkflowBuilder b;
    // Node a is created before x is refused, so the check of live_nodes below also covers
    // releasing a half-built set.
    b.add_node("T", "a", {}).add_node("T", "x", ValueMap{{"refuse", Value(true)}});
    cases.push_back({"factory refuses", std::move(b), BuildError::Kind::NodeCreationFailed,
                     "failed to create node 'x' (type: T)"});
  }
  {
    // Refused before connections are looked at; a node that gates may carry it.
    WorkflowBuilder b = graph({"a", "b"}, {"a>b", "a>zz"});
    b.add_node("GateNode", "g", ValueMap{{"when", Value(true)}});
    // The key alone counts as a declaration: a Null `when` is refused as well.
    b.add_node("Other", "o", ValueMap{{"when", Value()}});
    cases.push_back({"when on a node that does not gate", std::move(b),
                     BuildError::Kind::GateDeclaredButNodeDoesNotGate,
                     "node 'o' (type: Other) declares a 'when' predicate but does not gate; its "
                     "`Node::gate` returns NotAGate"});
  }
  cases.push_back({"missing target", graph({"a", "b"}, {"a>b", "a>zz"}),
                   BuildError::Kind::InvalidConnection,
                   "invalid connection from a.out to zz.in: target node 'zz' does not exist in "
                   "the workflow"});
  // With both ends missing, the source is the one named.
  cases.push_back({"both ends missing", graph({"a"}, {"yy>zz"}),
                   BuildError::Kind::InvalidConnection,
                   "invalid connection from yy.out to zz.in: source node 'yy' does not exist in "
                   "the workflow"});
  {
    WorkflowBuilder b;
    b.add_node("T", "a", {}).add_node("GateNode", "g", {}).add_node("T", "b", {});
    // The route a, g, b and the direct connection join the same output to the same input, so b
    // would get the value whatever the gate decides.
    b.connect("a", "out", "g", "in").connect("g", "out", "b", "in").connect("a", "out", "b", "in");
    cases.push_back({"gate bypassed", std::move(b), BuildError::Kind::GateBypassed,
                     "connection from a.out to b.in is declared BOTH directly and through gate "
                     "'g'; the direct connection bypasses the gate, so the gate can never take "
                     "effect \u2014 remove the direct `connect(a, out, b, in)`"});
  }
  cases.push_back({"two-node cycle", graph({"a", "b"}, {"a>b", "b>a"}),
                   BuildError::Kind::CycleDetected, "cycle detected involving nodes: a, b"});
  // Node x only leads into the loop, so it is left out of the message.
  cases.push_back({"self-loop", graph({"x", "a"}, {"x>a", "a>a"}), BuildError::Kind::CycleDetected,
                   "cycle detected involving nodes: a"});
  {
    // Declarations are not looked at before the cycle check.
    WorkflowBuilder b = graph({"a", "b"}, {"a>b", "b>a"});
    CycleDeclaration d;
    d.node_ids = {"a", "b"};
    d.max_iterations = 3;
    b.add_cycle_declaration(d);
    cases.push_back({"declared cycle with cycles disabled", std::move(b),
                     BuildError::Kind::CycleDetected, "cycle detected involving nodes: a, b"});
  }
  {
    // No name is set, which the message shows as <unnamed>. Cycles are enabled, so the declaration
    // itself gets checked and fails because the graph has none.
    WorkflowBuilder b = graph({"a", "b"}, {"a>b"});
    CycleDeclaration d;
    d.node_ids = {"a"};
    d.max_iterations = 3;
    b.add_cycle_declaration(d).enable_cycles(true);
    cases.push_back({"declaration over an acyclic graph", std::move(b),
                     BuildError::Kind::CycleDeclarationNotACycle,
                     "cycle declaration '<unnamed>' over nodes [a] does not describe exactly one "
                     "cycle in this graph"});
  }
  {
    // The two loops share b and so form one group of three. The message lists the whole group
    // although the declaration names only c.
    WorkflowBuilder b = graph({"a", "b", "c"}, {"a>b", "b>a", "b>c", "c>b"});
    b.enable_cycles(true);
    CycleDeclaration d;
    d.node_ids = {"c"};
    b.add_cycle_declaration(d);
    cases.push_back({"undeclared cap", std::move(b), BuildError::Kind::CycleMissingMaxIterations,
                     "cycle group involving nodes [a, b, c] declares no max_iterations; every "
                     "declared cycle must bound its iterations (1..=10000)"});
  }

  // The loop variable is not const because build() consumes the builder it is called on.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = std::move(c.builder).build(registry());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    // Counted while `result` is still alive, so the error must not keep a node either.
    EXPECT_EQ(live_nodes.load(), 0) << "node objects of a failed build must be released";
  }
}

// The build error wraps the factory's own error, which stays available through source(). Only the
// start of the debug text is compared, up to where that inner error begins.
TEST(WorkflowBuilder, NodeCreationFailureKeepsTheFactoryError) {
  WorkflowBuilder b;
  b.add_node("T", "x", ValueMap{{"refuse", Value(1)}});
  auto result = std::move(b).build(registry());
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().source(), nullptr);
  EXPECT_EQ(result.error().source()->kind(), NodeError::Kind::Internal);
  EXPECT_THAT(
      result.error().debug(),
      ::testing::StartsWith(R"(NodeCreationFailed { node_id: "x", type_name: "T", source: )"));
}

TEST(WorkflowBuilder, BuildLogsItsSize) {
  // Must exist before the build, since it can only collect events logged while it is alive.
  ScopedLogCapture capture;
  ASSERT_TRUE(built(graph({"a", "b", "c"}, {"a>b"})));
  const auto events = capture.sink().events_named("build");
  // One build logs one event. Its counts are compared as text, and the unconnected node c is
  // included in the 3.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Info);
  EXPECT_EQ(events[0].field("node_count"), "3");
  EXPECT_EQ(events[0].field("connection_count"), "1");
}

// An empty id, blanks and bytes that are not UTF-8 are all accepted as they stand. Indices follow
// the order of adding, so the third node is 2.
TEST(WorkflowBuilder, IdsAreOpaqueBytes) {
  WorkflowBuilder b;
  b.add_node("T", "", {}).add_node("T", " spaced id ", {}).add_node("T", "\xff\x01", {});
  b.connect("", "o", "\xff\x01", "i");
  auto wf = built(std::move(b));
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->find_node(""), 0u);
  EXPECT_EQ(wf->find_node("\xff\x01"), 2u);
  EXPECT_EQ(wf->find_node("missing"), std::nullopt);
}

TEST(WorkflowBuilder, AcyclicLevelsFollowLongestPaths) {
  auto wf = built(graph({"a", "b"}, {}));
  // Without connections the later node comes first. The level lists nodes in that same order.
  EXPECT_EQ(ids_of(*wf, wf->topological_order()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(level_ids(*wf), (std::vector<std::vector<std::string>>{{"b", "a"}}));
  EXPECT_FALSE(wf->has_cycles());
  EXPECT_FALSE(wf->condensation().has_value());

  // The second graph adds a shortcut from a to c. Node c stays on the third level, because the
  // longest path through b decides.
  for (const auto& edges :
       {std::vector<std::string>{"a>b", "b>c"}, std::vector<std::string>{"a>c", "a>b", "b>c"}}) {
    wf = built(graph({"a", "b", "c"}, edges));
    EXPECT_EQ(level_ids(*wf), (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
    EXPECT_EQ(ids_of(*wf, wf->topological_order()), (std::vector<std::string>{"a", "b", "c"}));
  }

  // With cycles enabled an acyclic graph still gets the topological order.
  WorkflowBuilder b = graph({"a", "b"}, {"a>b"});
  b.enable_cycles(true);
  wf = built(std::move(b));
  EXPECT_FALSE(wf->has_cycles());
  EXPECT_EQ(wf->level_count(), 2u);
}

// With a cycle there is no topological order, so levels come from the distance to the starting
// nodes. Those are the nodes without incoming edges, or node 0 if each node has one.
TEST(WorkflowBuilder, CyclicGraphsGetDistanceLevels) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> edges;
    std::vector<std::vector<std::string>> levels;
  };
  // In the first case a and d have no incoming edges and share level 0, then b is one step away
  // and c two. Nodes never reached are gathered in a last level, as c and d are in the third case.
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, {"a>b", "b>c", "c>b"}, {{"a", "d"}, {"b"}, {"c"}}},
      {{"a", "b"}, {"a>b", "b>a"}, {{"a"}, {"b"}}},
      // Every node has an incoming edge: node 0 starts alone; c and d are never reached.
      {{"a", "b", "c", "d"}, {"a>b", "b>a", "d>c", "c>d"}, {{"a"}, {"b"}, {"c", "d"}}},
      // Shortest distance, not longest path.
      {{"s", "x", "y", "z"}, {"s>x", "x>y", "y>z", "s>z", "z>x"}, {{"s"}, {"x", "z"}, {"y"}}},
  };
  for (const Case& c : cases) {
    WorkflowBuilder b = graph(c.ids, c.edges);
    b.enable_cycles(true);
    auto wf = built(std::move(b));
    ASSERT_TRUE(wf);
    EXPECT_EQ(level_ids(*wf), c.levels);
    EXPECT_TRUE(wf->has_cycles());
    // The order is left empty for a cyclic graph, and the condensation is there in its place. An
    // acyclic graph has it the other way round.
    EXPECT_THAT(wf->topological_order(), IsEmpty());
    ASSERT_TRUE(wf->condensation().has_value());
  }
}

TEST(WorkflowBuilder, GraphEdgesAndIncomingLists) {
  WorkflowBuilder b;
  b.add_node("T", "a", ValueMap{{"k", Value(1)}}).add_node("T", "b", {}).add_node("Other", "c", {});
  // The first and third connections are identical. Both are kept, so the counts below are 3.
  b.connect("a", "x", "c", "in").connect("b", "y", "c", "in").connect("a", "x", "c", "in");
  auto wf = built(std::move(b));
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->node_count(), 3u);
  EXPECT_EQ(wf->connection_count(), 3u);
  EXPECT_EQ(wf->node_type_name(2), "Other");
  EXPECT_EQ(wf->node(2)->type_name(), "Other");
  EXPECT_EQ(wf->node_config(0), (ValueMap{{"k", Value(1)}}));
  // Edges are numbered in the order they were connected, so edge 1 is the one from b.
  EXPECT_EQ(wf->edge_ports(1).output, "y");
  const auto incoming = wf->incoming(2);
  ASSERT_EQ(incoming.size(), 3u);
  EXPECT_EQ(incoming[0].source, 0u);  // the duplicate connection, added last, comes first
  EXPECT_EQ(incoming[1].source, 1u);
  EXPECT_EQ(incoming[1].output, "y");
  EXPECT_EQ(incoming[1].input, "in");
  EXPECT_EQ(incoming[2].source, 0u);
  EXPECT_THAT(wf->incoming(0), IsEmpty());
  // Repeated port names share one buffer.
  EXPECT_TRUE(incoming[0].input.same_buffer(incoming[1].input));
}

TEST(WorkflowBuilder, GateRule) {
  // Builds a, g, b in a row, with an optional direct connection from a to b beside them. Only the
  // type of g and that connection vary between the calls.
  auto gated = [](std::string_view gate_type, bool direct) {
    WorkflowBuilder b;
    b.add_node("T", "a", {}).add_node(gate_type, "g", {}).add_node("T", "b", {});
    b.connect("a", "out", "g", "in").connect("g", "out", "b", "in");
    if (direct) b.connect("a", "out", "b", "in");
    return std::move(b).build(registry());
  };
  EXPECT_TRUE(gated("GateNode", false).has_value());
  // The node in the middle does not gate, so the direct connection bypasses nothing.
  EXPECT_TRUE(gated("Other", true).has_value());
  const auto refused = gated("GateNode", true);
  ASSERT_FALSE(refused.has_value());
  const auto* bypass = refused.error().get_if<BuildError::GateBypassed>();
  ASSERT_NE(bypass, nullptr);
  EXPECT_EQ(bypass->gate_node_id, "g");
  EXPECT_EQ(bypass->target_node, "b");

  // A direct connection to another input, or one that touches a gate, is no bypass.
  WorkflowBuilder b;
  b.add_node("T", "a", {}).add_node("T", "b", {});
  b.connect_when("a", "out", "b", "in", Value("out > 1"));
  b.connect("a", "out", "b", "other");
  EXPECT_TRUE(std::move(b).build(registry()).has_value());
}

TEST(WorkflowBuilder, ConnectWhenInsertsAGate) {
  WorkflowBuilder b;
  b.add_node("T", "a", {}).add_node("T", "b", {});
  // Becomes one extra node and two connections. The node's id joins the four names with double
  // underscores, and the condition goes into its config under "when".
  b.connect_when("a", "out", "b", "in", Value("out == 1"));
  ASSERT_EQ(b.nodes().size(), 3u);
  EXPECT_EQ(b.nodes()[2].type_name, "GateNode");
  EXPECT_EQ(b.nodes()[2].node_id, "__gate__a__out__b__in");
  EXPECT_EQ(b.nodes()[2].config, (ValueMap{{"when", Value("out == 1")}}));
  EXPECT_THAT(b.connections(),
              ElementsAre(ConnectionDefinition{"a", "out", "__gate__a__out__b__in", "out"},
                          ConnectionDefinition{"__gate__a__out__b__in", "out", "b", "in"}));
  // The id comes from the names alone, so no automatic number is used up.
  EXPECT_EQ(b.auto_id_counter(), 0u);

  // The same four names twice make a duplicate id, which the build refuses.
  b.connect_when("a", "out", "b", "in", Value("out == 2"));
  auto result = std::move(b).build(registry());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "duplicate node ID: __gate__a__out__b__in");
}

// The number at the end comes from one counter shared by all types, so the third node is
// no_op_node_2 and not no_op_node_0.
TEST(WorkflowBuilder, AutoIds) {
  WorkflowBuilder b;
  EXPECT_EQ(b.add_node_auto_id("LogNode", {}), "log_node_0");
  EXPECT_EQ(b.add_node_auto_id("LogNode", {}), "log_node_1");
  EXPECT_EQ(b.add_node_auto_id("NoOpNode", ValueMap{{"x", Value(1)}}), "no_op_node_2");
  EXPECT_EQ(b.auto_id_counter(), 3u);
  ASSERT_EQ(b.nodes().size(), 3u);
  EXPECT_EQ(b.nodes()[2].type_name, "NoOpNode");
  EXPECT_EQ(b.nodes()[2].config, (ValueMap{{"x", Value(1)}}));

  // Each upper-case letter is lowered and gets an underscore before it unless it comes first. Runs
  // of capitals are not kept together: XMLNode gives x, _m, _l, _node.
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"GateNode", "gate_node"},
      {"XMLNode", "x_m_l_node"},
      {"custom_node", "custom_node"},
      {"", ""},
      {"a1B2", "a1_b2"},
      {"\xC3\x89t\xC3\xA9Node", "\xC3\xA9t\xC3\xA9_node"},  // Unicode upper case: Été
      {"N\xCE\xA3", "n_\xCF\x83"},                          // Sigma
      {"x\xC4\xB0", "x_i\xCC\x87"},                         // dotted capital I: two characters
      {"\xE2\x84\xAA" "Node", "k_node"},                      // Kelvin sign
      {"\xC7\x85" "a", "\xC7\x86" "a"},                        // title-case DZ: leading, no "_"
      {"a\xE2\x84\x96", "a\xE2\x84\x96"},                      // numero sign has no lower case
      {"\xFF"
       "A",
       "\xFF_a"},  // stray bytes are copied
  };
  for (const auto& [type, stem] : stems) {
    EXPECT_EQ(snake_case_type_name(type), stem) << type;
  }
}

TEST(WorkflowBuilder, WorkflowOutlivesBuilderAndSharesNodes) {
  WorkflowHandle wf;
  {
    WorkflowBuilder b = graph({"a", "b"}, {"a>b"});
    wf = built(std::move(b));
  }
  ASSERT_TRUE(wf);
  // The builder is gone by now, and the workflow alone keeps both nodes alive.
  EXPECT_EQ(live_nodes.load(), 2);
  std::shared_ptr<const Node> node = wf->node(0);
  wf.reset();
  // The workflow's own references are released, but the pointer taken from it still holds node 0.
  EXPECT_EQ(live_nodes.load(), 1);
  node.reset();
  EXPECT_EQ(live_nodes.load(), 0);
}

// A walk that called itself once per node would go 100,000 calls deep here, and one that was
// quadratic in the number of nodes would be very slow.
TEST(WorkflowBuilder, HundredThousandNodeChain) {
  constexpr std::uint32_t n = 100'000;
  WorkflowBuilder b;
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < n; ++i) {
    ids.push_back(b.add_node_auto_id("T", {}));
    if (i > 0) b.connect(ids[i - 1], "out", ids[i], "in");
  }
  // Copied before the move below, which leaves `b` used up.
  WorkflowBuilder cyclic = b;
  auto wf = built(std::move(b));
  ASSERT_TRUE(wf);
  // In a chain each node depends on the one before, so each level holds a single node.
  EXPECT_EQ(wf->level_count(), n);
  EXPECT_EQ(wf->topological_order().size(), n);
  EXPECT_EQ(wf->topological_order().back(), n - 1);
  wf.reset();

  // Closing the chain into one long cycle: reported with every id, or condensed.
  cyclic.connect(ids.back(), "out", ids.front(), "in");
  // Another copy, because the refused build consumes `cyclic` as well.
  WorkflowBuilder enabled = cyclic;
  auto refused = std::move(cyclic).build(registry());
  ASSERT_FALSE(refused.has_value());
  const auto* detected = refused.error().get_if<BuildError::CycleDetected>();
  ASSERT_NE(detected, nullptr);
  EXPECT_EQ(detected->nodes.size(), n);
  EXPECT_EQ(detected->nodes.front(), "t_0");

  enabled.enable_cycles(true);
  wf = built(std::move(enabled));
  ASSERT_TRUE(wf && wf->condensation());
  // The closed chain is one cycle, so a single group holds each of the nodes.
  EXPECT_EQ(wf->condensation()->groups.at(0).members.size(), n);
  // Each node now has an incoming edge, so node 0 starts alone and node i lies i steps away, which
  // again gives n levels.
  EXPECT_EQ(wf->level_count(), n);
}

}  // namespace
}  // namespace rudivir::core
