/*
 * Checks how a workflow graph is reduced to components, with cycles gathered into groups, and how
 * cycle declarations are matched to those groups. The helpers turn short edge texts into a
 * topology, run the condensation and unwrap its result, which is an error, nothing for a graph
 * without cycles, or a condensation. The tests then compare plain indices, so it matters which
 * kind a list holds: members, entry nodes and inner levels hold node indices, back edges hold edge
 * indices, and the outer levels hold component indices. Later tests cover refused declarations,
 * the limits and very large graphs.
 */
#include "core/condensation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rudivir::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Levels = std::vector<std::vector<std::uint32_t>>;

// The position of an id in ids is its node index in topology, so the two must be built together
// and keep the same order.
struct TestGraph {
  std::vector<std::string> ids;
  GraphTopology topology;
};

// Nodes by id in index order; edges as "a>b" in edge index order.
TestGraph make_graph(std::vector<std::string> ids, const std::vector<std::string>& edges) {
  // Both branches return a 32-bit unsigned value, as the lambda's deduced type requires. An
  // unknown id fails the test but yields 0, so building goes on with an edge at node 0.
  auto index = [&](const std::string& id) {
    for (std::uint32_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return i;
    }
    ADD_FAILURE() << "no node " << id;
    return 0u;
  };
  std::vector<GraphTopology::Edge> list;
  for (const std::string& e : edges) {
    // The first '>' splits the edge, so an id used here can't contain that character.
    const auto gt = e.find('>');
    list.push_back({index(e.substr(0, gt)), index(e.substr(gt + 1))});
  }
  // Read before ids is moved: the braces below are evaluated left to right, so a size taken there
  // would come from a moved-from vector.
  const auto n = static_cast<std::uint32_t>(ids.size());
  return {std::move(ids), GraphTopology(n, std::move(list))};
}

// Keeps the three outcomes apart: an error for a refused declaration, an empty optional for a
// graph with no cycle, and a condensation otherwise.
std::expected<std::optional<Condensation>, BuildError> condense(
    const TestGraph& g, const std::vector<CycleDeclaration>& declarations = {}) {
  return condense_workflow_graph(g.topology, g.ids, declarations);
}

// Uses EXPECT because ASSERT returns without a value and would not compile in this function. On
// failure the caller gets an empty condensation, so it should check the group count or use at(0)
// before it reads a group.
Condensation condensed(const TestGraph& g, const std::vector<CycleDeclaration>& declarations = {}) {
  auto result = condense(g, declarations);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  EXPECT_TRUE(result && result->has_value());
  return result && *result ? std::move(**result) : Condensation{};
}

// A max of nullopt leaves the declaration without an iteration cap, which is different from a cap
// of 0.
CycleDeclaration declare(std::vector<std::string> ids, std::optional<std::uint32_t> max) {
  CycleDeclaration d;
  d.node_ids = std::move(ids);
  d.max_iterations = max;
  return d;
}

TEST(GraphTopology, AdjacencyFollowsEdgeOrder) {
  // The edges are numbered 0 to 4 as listed. The parallel a>b edges 0 and 3 are both kept, and the
  // self-loop 4 counts among the incoming edges of b.
  const auto g = make_graph({"a", "b", "c"}, {"a>b", "c>b", "a>c", "a>b", "b>b"});
  EXPECT_THAT(g.topology.out_edges(0), ElementsAre(0u, 2u, 3u));
  EXPECT_THAT(g.topology.in_edges(1), ElementsAre(0u, 1u, 3u, 4u));
  EXPECT_TRUE(g.topology.has_self_loop(1));
  EXPECT_FALSE(g.topology.has_self_loop(0));
}

TEST(Kosaraju, OrderOfComponentsAndMembers) {
  // b<->c cycle fed by a, d alone. The first pass (reversed graph, from node 0) finishes
  // a, c, b, d; the second pass starts at d, then at b, which reaches c.
  const auto g = make_graph({"a", "b", "c", "d"}, {"a>b", "b>c", "c>b"});
  // The cycle comes out before a, which feeds it: a finishes first in the first pass and so is the
  // last start of the second.
  const auto components = kosaraju_components(g.topology);
  ASSERT_EQ(components.size(), 3u);
  EXPECT_THAT(components.component(0), ElementsAre(3u));
  EXPECT_THAT(components.component(1), ElementsAre(1u, 2u));
  EXPECT_THAT(components.component(2), ElementsAre(0u));
}

TEST(Condensation, AcyclicGraphWithoutDeclarationsHasNone) {
  const auto g = make_graph({"a", "b", "c"}, {"a>b", "b>c", "a>c"});
  auto result = condense(g);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(Condensation, AcyclicGraphRefusesTheFirstDeclaration) {
  const auto g = make_graph({"a", "b"}, {"a>b"});
  auto named = declare({"a", "b"}, 3);
  named.name = CycleGroupId("loop");
  // Both declarations are wrong for this graph. The message names [b], which shows that the first
  // in the list is the one reported, with '<unnamed>' standing in for the absent name.
  auto result = condense(g, {declare({"b"}, 2), named});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "cycle declaration '<unnamed>' over nodes [b] does not describe exactly one cycle in "
            "this graph");
  result = condense(g, {named});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "cycle declaration 'loop' over nodes [a, b] does not describe exactly one cycle in "
            "this graph");
}

TEST(Condensation, SelfLoopIsAGroupOfOne) {
  // a feeds b, b loops on itself; c loops on itself and nothing feeds it.
  const auto g = make_graph({"a", "b", "c"}, {"a>b", "b>b", "c>c"});
  const Condensation c = condensed(g);
  ASSERT_EQ(c.groups.size(), 2u);
  EXPECT_THAT(c.components, ElementsAre(ComponentRef::single_node(0), ComponentRef::group(0),
                                        ComponentRef::group(1)));
  EXPECT_THAT(c.groups[0].members, ElementsAre(1u));
  EXPECT_THAT(c.groups[0].entry_nodes, ElementsAre(1u));
  EXPECT_EQ(c.groups[0].inner_levels, Levels{{1}});
  EXPECT_THAT(c.groups[0].back_edges, ElementsAre(1u));
  EXPECT_THAT(c.groups[1].entry_nodes, IsEmpty());
  EXPECT_EQ(c.groups[1].inner_levels, Levels{{2}});
  EXPECT_THAT(c.groups[1].back_edges, ElementsAre(2u));
  // These are component indices: 0 is a, 1 is the loop on b, 2 is the loop on c. The loop on c has
  // no feeder outside itself, so it shares the first level with a; a self-loop does not make a
  // group wait for itself.
  EXPECT_EQ(c.levels, (Levels{{0, 2}, {1}}));
  EXPECT_THAT(c.node_group, ElementsAre(std::nullopt, 0u, 1u));
}

// With no declarations at all, a cycle is accepted and gets one pass. Once some cycle is declared,
// one left out is refused, as the "second cycle left unclaimed" case below shows.
TEST(Condensation, UndeclaredCyclesGetSinglePassDefaults) {
  const auto g = make_graph({"a", "b"}, {"a>b", "b>a"});
  const Condensation c = condensed(g);
  ASSERT_EQ(c.groups.size(), 1u);
  const CycleGroup& group = c.groups[0];
  EXPECT_EQ(group.index, 0u);
  EXPECT_EQ(group.max_iterations, 1u);
  EXPECT_EQ(group.cap_source, CapSource::Undeclared);
  EXPECT_EQ(group.history_lookback, 2u);
  EXPECT_FALSE(group.name.has_value());
  EXPECT_FALSE(group.termination.has_value());
  // Nothing feeds the cycle: the search starts at its smallest member alone.
  EXPECT_THAT(group.entry_nodes, IsEmpty());
  EXPECT_EQ(group.inner_levels, (Levels{{0}, {1}}));
  // Edge 1 is b>a. It runs from depth 1 back to depth 0, while a>b goes one level deeper and stays
  // a forward edge.
  EXPECT_THAT(group.back_edges, ElementsAre(1u));
}

TEST(Condensation, InnerOrderOfAFedCycle) {
  // X, A, B, C with X>B, A>B, B>C, C>A: group {A, B, C} entered at B.
  const auto g = make_graph({"X", "A", "B", "C"}, {"X>B", "A>B", "B>C", "C>A"});
  const Condensation c = condensed(g);
  ASSERT_EQ(c.groups.size(), 1u);
  const CycleGroup& group = c.groups[0];
  EXPECT_THAT(group.members, ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(group.member_ids, ElementsAre("A", "B", "C"));
  EXPECT_THAT(group.entry_nodes, ElementsAre(2u));
  // Depth is counted from the entry node B, not from the smallest index: B is 0, C is 1 and A is
  // 2. That makes A>B the back edge, although C>A is the edge that was added last.
  EXPECT_EQ(group.inner_levels, (Levels{{2}, {3}, {1}}));
  EXPECT_THAT(group.back_edges, ElementsAre(1u));  // A>B
  EXPECT_THAT(c.components, ElementsAre(ComponentRef::single_node(0), ComponentRef::group(0)));
  EXPECT_THAT(c.node_component, ElementsAre(0u, 1u, 1u, 1u));
  EXPECT_EQ(c.levels, (Levels{{0}, {1}}));
}

// Both members start at depth 0, so neither edge between them leads deeper. Equal depth counts as
// a back edge, and a and b share one inner level.
TEST(Condensation, TwoEntryNodesFeedingEachOther) {
  const auto g = make_graph({"x", "a", "b"}, {"x>a", "x>b", "a>b", "b>a"});
  const Condensation c = condensed(g);
  const CycleGroup& group = c.groups.at(0);
  EXPECT_THAT(group.entry_nodes, ElementsAre(1u, 2u));
  EXPECT_EQ(group.inner_levels, (Levels{{1, 2}}));
  EXPECT_THAT(group.back_edges, ElementsAre(2u, 3u));
}

TEST(Condensation, BackEdgesSortedBySourceTargetIndex) {
  // Parallel back edges and a self-loop inside one group, added out of order.
  const auto g = make_graph({"a", "b", "c"}, {"c>a", "a>b", "b>c", "c>a", "b>b", "c>b"});
  const Condensation c = condensed(g);
  const CycleGroup& group = c.groups.at(0);
  // Depths: a 0, b 1, c 2. Back: c>a (0, 3), b>b (4), c>b (5).
  EXPECT_THAT(group.back_edges, ElementsAre(4u, 0u, 3u, 5u));
  EXPECT_EQ(group.inner_levels, (Levels{{0}, {1}, {2}}));
}

TEST(Condensation, LevelsFollowTheLongestChainAndCountParallelEdgesOnce) {
  // a(0) -> b(1) -> c(2) -> loop{d,e}; a -> loop as well, twice.
  const auto g = make_graph({"a", "b", "c", "d", "e"},
                            {"a>d", "a>b", "b>c", "c>d", "d>e", "e>d", "a>d", "c>e"});
  const Condensation c = condensed(g);
  EXPECT_THAT(c.components, ElementsAre(ComponentRef::single_node(0), ComponentRef::single_node(1),
                                        ComponentRef::single_node(2), ComponentRef::group(0)));
  // The direct a>d edges alone would put the loop on level 1, but the chain through b and c pushes
  // it to 3. Four edges enter the group from just two components, and it still appears once.
  EXPECT_EQ(c.levels, (Levels{{0}, {1}, {2}, {3}}));
  EXPECT_THAT(c.groups[0].entry_nodes, ElementsAre(3u, 4u));
}

TEST(Condensation, MemberIdsFollowNodeIndexNotDeclarationOrder) {
  const auto g = make_graph({"b", "a", "c"}, {"b>a", "a>c", "c>b"});
  // The cap of 0 is there to force an error that lists the group. The list shows the three members
  // in node order, although the declaration names two of them in another order.
  auto result = condense(g, {declare({"c", "a"}, 0)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "cycle group involving nodes [b, a, c] declares max_iterations=0, outside the "
            "permitted range 1..=10000; the cap is not configurable");
}

// The first declaration sets its own cap. The second gives a termination condition and no cap,
// which is enough to be accepted: it gets the ceiling of 10000, marked HardCap so that it can be
// told from a chosen number. Settings left out keep their defaults, such as a lookback of 2.
TEST(Condensation, DeclarationTakesOverSettings) {
  const auto g = make_graph({"a", "b", "c"}, {"a>b", "b>a", "c>c"});
  auto first = declare({"b"}, 5);  // naming one member claims the whole group
  first.name = CycleGroupId("pair");
  first.max_cycle_duration = Duration::from_nanos(1'500'000'000);
  first.history_lookback = 7;
  CycleDeclaration second;
  second.node_ids = {"c", "c"};  // an id may repeat
  second.termination = TerminationCondition::timeout(10);
  const Condensation c = condensed(g, {first, second});
  ASSERT_EQ(c.groups.size(), 2u);
  EXPECT_EQ(c.groups[0].max_iterations, 5u);
  EXPECT_EQ(c.groups[0].cap_source, CapSource::Declared);
  EXPECT_EQ(c.groups[0].history_lookback, 7u);
  EXPECT_EQ(c.groups[0].name, CycleGroupId("pair"));
  EXPECT_EQ(c.groups[0].max_cycle_duration, Duration::from_millis(1500));
  EXPECT_FALSE(c.groups[0].max_iteration_duration.has_value());
  EXPECT_EQ(c.groups[1].max_iterations, 10000u);
  EXPECT_EQ(c.groups[1].cap_source, CapSource::HardCap);
  EXPECT_EQ(c.groups[1].history_lookback, 2u);
  EXPECT_EQ(c.groups[1].termination, TerminationCondition::timeout(10));
}

// The innermost timeout counts as one level, which is why the loop starts at 1. nested_not(31)
// wraps it in 30 negations and passes; nested_not(32) has 31 and is refused.
TerminationCondition nested_not(std::size_t depth) {
  TerminationCondition condition = TerminationCondition::timeout(1);
  for (std::size_t i = 1; i < depth; ++i) condition = TerminationCondition::negate(condition);
  return condition;
}

TerminationCondition all_of(std::size_t operands) {
  std::vector<TerminationCondition> children(operands, TerminationCondition::timeout(1));
  return TerminationCondition::all(std::move(children));
}

// Claims the cycle that holds "a" with a valid cap of 3, so an error in a test that uses this
// comes from the termination condition or the history. A history of nullopt leaves the lookback to
// be derived.
CycleDeclaration with_termination(TerminationCondition t,
                                  std::optional<std::uint32_t> history = {}) {
  CycleDeclaration d = declare({"a"}, 3);
  d.termination = std::move(t);
  d.history_lookback = history;
  return d;
}

// Many cases break one rule for {a, b} while {c, d} is also unclaimed, and the message must still
// be about {a, b}. The unclaimed cycle is reported when the declared one passes its own checks.
TEST(Condensation, DeclarationChecksInOrder) {
  // Two cycles {a, b} and {c, d}; e stands outside both.
  const auto g = make_graph({"a", "b", "c", "d", "e"}, {"a>b", "b>a", "c>d", "d>c", "e>a"});
  const std::string not_a_cycle = "does not describe exactly one cycle in this graph";
  // Two time limits but neither a cap nor a termination condition. Time alone must not count as a
  // bound on iterations.
  CycleDeclaration limits_only;
  limits_only.node_ids = {"a"};
  limits_only.max_cycle_duration = Duration::from_nanos(5);
  limits_only.max_iteration_duration = Duration::from_nanos(5);
  CycleDeclaration no_ids = declare({}, 3);
  // The last argument is the window, which sets the history needed: 5 conflicts with a configured
  // 3. With no history configured, a window of 70 raises the lookback itself and then runs into
  // the cap of 64.
  const TerminationCondition converged5 = TerminationCondition::converged("a", "out", 0.1, 5);
  const TerminationCondition converged70 = TerminationCondition::converged("b", "out", 0.1, 70);

  struct Case {
    const char* name;
    std::vector<CycleDeclaration> declarations;
    std::string message;
  };
  // In the last case "e" is accepted because it exists in the workflow, even though it lies
  // outside the cycle. "ghost" sits under a negation and is still reported before "ghost2", so
  // operands are searched in depth, in their given order.
  const std::vector<Case> cases = {
      {"empty ids",
       {no_ids, declare({"c"}, 1)},
       "cycle declaration '<unnamed>' over nodes [] " + not_a_cycle},
      {"ids in two cycles",
       {declare({"a", "c"}, 2)},
       "cycle declaration '<unnamed>' over nodes [a, c] " + not_a_cycle},
      {"node in no cycle",
       {declare({"a", "e"}, 2)},
       "cycle declaration '<unnamed>' over nodes [a, e] " + not_a_cycle},
      {"id of no node",
       {declare({"zz"}, 2)},
       "cycle declaration '<unnamed>' over nodes [zz] " + not_a_cycle},
      {"group claimed twice",
       {declare({"a"}, 2), declare({"b"}, 2)},
       "cycle declaration '<unnamed>' over nodes [b] " + not_a_cycle},
      {"cap 0",
       {declare({"a"}, 0)},
       "cycle group involving nodes [a, b] declares max_iterations=0, outside the permitted "
       "range 1..=10000; the cap is not configurable"},
      {"cap 10001",
       {declare({"a"}, 10001)},
       "cycle group involving nodes [a, b] declares max_iterations=10001, outside the permitted "
       "range 1..=10000; the cap is not configurable"},
      {"time limits do not bound iterations",
       {limits_only},
       "cycle group involving nodes [a, b] declares no max_iterations; every declared cycle must "
       "bound its iterations (1..=10000)"},
      {"second cycle left unclaimed",
       {declare({"a"}, 1)},
       "cycle group involving nodes [c, d] declares no max_iterations; every declared cycle must "
       "bound its iterations (1..=10000)"},
      {"history below the minimum",
       {with_termination(TerminationCondition::timeout(1), 1)},
       "cycle group involving nodes [a, b] retains 1 iteration(s) of history but a termination "
       "condition declares a lookback of 2"},
      {"history below the window",
       {with_termination(converged5, 3)},
       "cycle group involving nodes [a, b] retains 3 iteration(s) of history but a termination "
       "condition declares a lookback of 5"},
      {"history above the cap",
       {with_termination(TerminationCondition::timeout(1), 65)},
       "cycle group involving nodes [a, b] requests 65 iteration(s) of history, above the cap "
       "of 64"},
      {"window above the cap",
       {with_termination(converged70)},
       "cycle group involving nodes [a, b] requests 70 iteration(s) of history, above the cap "
       "of 64"},
      {"depth 32",
       {with_termination(nested_not(32))},
       "cycle group involving nodes [a, b] declares a termination condition too complex to "
       "validate (nesting depth must stay under 32, and no all/any may exceed 64 "
       "sub-conditions)"},
      {"65 operands",
       {with_termination(TerminationCondition::negate(all_of(65)))},
       "cycle group involving nodes [a, b] declares a termination condition too complex to "
       "validate (nesting depth must stay under 32, and no all/any may exceed 64 "
       "sub-conditions)"},
      {"unknown node",
       {with_termination(TerminationCondition::any(
           {TerminationCondition::field_compare("e", "out", CompareOp::Eq, Value(1)),
            TerminationCondition::negate(TerminationCondition::converged("ghost", "x", 0, 2)),
            TerminationCondition::field_compare("ghost2", "x", CompareOp::Eq, Value(1))}))},
       "cycle group involving nodes [a, b] declares a termination condition addressing node "
       "'ghost', which is not in this workflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = condense(g, c.declarations);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(Condensation, LimitsAtTheirEdgesPass) {
  const auto g = make_graph({"a", "b"}, {"a>b", "b>a"});
  // These values sit on the allowed side of the limits: caps 1 and 10000, depth 31, 64 operands,
  // and a window and a history of 64. An empty all, a negative tolerance and an arbitrary callback
  // name pass too, so condensation does not judge them.
  const std::vector<CycleDeclaration> passing = {
      declare({"a"}, 1),
      declare({"a"}, 10000),
      with_termination(nested_not(31)),
      with_termination(all_of(64)),
      with_termination(TerminationCondition::all({})),
      with_termination(TerminationCondition::converged("a", "x", -1, 64)),
      with_termination(TerminationCondition::callback("anything"), 64),
  };
  for (std::size_t i = 0; i < passing.size(); ++i) {
    SCOPED_TRACE(i);
    auto result = condense(g, {passing[i]});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->has_value());
  }
  // With no history configured, the lookback grows from its default of 2 to the window of 64, the
  // largest that is allowed.
  const Condensation c =
      condensed(g, {with_termination(TerminationCondition::converged("b", "x", 0, 64))});
  EXPECT_EQ(c.groups[0].history_lookback, 64u);
}

TEST(Condensation, LongChainAndLongCycleStayIterative) {
  // Large enough that a search with one call frame per node would risk running out of stack on
  // either graph.
  constexpr std::uint32_t n = 100'000;
  std::vector<std::string> ids;
  std::vector<GraphTopology::Edge> chain;
  for (std::uint32_t i = 0; i < n; ++i) {
    ids.push_back(std::string("n").append(std::to_string(i)));
    if (i + 1 < n) chain.push_back({i, i + 1});
  }
  auto cycle = chain;
  // The chain has n - 1 edges, numbered 0 to n - 2, so this closing edge has index n - 1. It is
  // the one back edge expected below, since the search starts at node 0 and puts each node on a
  // level of its own.
  cycle.push_back({n - 1, 0});
  const GraphTopology chain_graph(n, chain);
  auto none = condense_workflow_graph(chain_graph, ids, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(kosaraju_components(chain_graph).size(), n);

  const GraphTopology cycle_graph(n, std::move(cycle));
  auto result = condense_workflow_graph(cycle_graph, ids, {});
  ASSERT_TRUE(result.has_value() && result->has_value());
  const Condensation& c = **result;
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(c.groups[0].members.size(), n);
  EXPECT_EQ(c.groups[0].inner_levels.size(), n);
  EXPECT_THAT(c.groups[0].back_edges, ElementsAre(n - 1));
}

}  // namespace
}  // namespace rudivir::core
