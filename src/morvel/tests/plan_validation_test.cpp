/*
 * Tests the plan validator, the topological sort and message expiry, using small hand-written
 * cases and, for the first two, seeded random input. Random plans are judged by a slow second
 * implementation in this document, and random dependency graphs by a Python script that gets them
 * through a temporary file. Validation findings are compared as text and in order, so both wording
 * and sequence are part of what is checked. Levels are compared in sequence too, but names are
 * sorted within a level first, because their order there carries no meaning.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/record.h"
#include "morvel/agent_message.h"
#include "morvel/plan_validation.h"
#include "morvel/topo_sort.h"

namespace rudivir::morvel {
namespace {

// Nodes go in before edges, and a rejected node, such as one with a repeated id, fails the test
// without stopping it. The edges' ends are not checked here, since many cases need edges that
// point at nodes the plan lacks.
Plan plan_of(std::vector<std::string> ids, std::vector<PlanEdge> edges) {
  Plan plan;
  for (auto& id : ids) {
    PlanNode node;
    node.node_id = id;
    EXPECT_TRUE(plan.add_node(std::move(node)).has_value());
  }
  for (auto& e : edges) plan.add_edge(std::move(e));
  return plan;
}

std::vector<std::string> texts(const std::vector<ValidationError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.to_string());
  return out;
}

// The expected results treat these differently: D and C decide roots, leaves and whether an input
// is backed, while S matters for self-edges, missing ends and cycles.
constexpr auto D = EdgeType::DataDependency;
constexpr auto C = EdgeType::CompletionDependency;
constexpr auto S = EdgeType::CoStart;

// The expected order is self-edges, missing ends, input mappings, cycle, root, leaf. One finding
// does not hide the later ones, except that an empty plan yields its single message and nothing
// else.
TEST(PlanValidation, ReportsEveryViolationInOrder) {
  struct Case {
    const char* name;
    Plan plan;
    std::vector<std::string> expected;
  };
  const std::string no_root = "[INV-PLAN-03] no root node found: every node has incoming Data/Completion edges";
  const std::string no_leaf = "[INV-PLAN-04] no leaf node found: every node has outgoing Data/Completion edges";
  const std::string cycle = "[INV-PLAN-01] cycle detected in plan DAG";
  // With A -> A as a data edge, A has both an incoming and an outgoing dependency, so neither a
  // root nor a leaf remains; the same edge as a co-start leaves A as both. With A -> missing, A is
  // still a root but no longer a leaf. X -> X between missing nodes is no cycle, as neither end is
  // in the plan.
  std::vector<Case> cases = {
      {"empty, edges not looked at", plan_of({}, {{"x", "y", D}}),
       {"[INV-PLAN-05] plan must have at least one node"}},
      {"one node", plan_of({"A"}, {}), {}},
      {"data self-edge", plan_of({"A"}, {{"A", "A", D}}),
       {"[INV-PLAN-01] self-edge detected: A -> A", cycle, no_root, no_leaf}},
      {"co-start self-edge", plan_of({"A"}, {{"A", "A", S}}), {"[INV-PLAN-01] self-edge detected: A -> A", cycle}},
      {"co-start both ways", plan_of({"A", "B"}, {{"A", "B", S}, {"B", "A", S}}), {cycle}},
      {"dangling target", plan_of({"A"}, {{"A", "missing", D}}),
       {"[INV-PLAN-02] edge references non-existent target node: missing", no_leaf}},
      {"missing self-edge", plan_of({"A"}, {{"X", "X", D}}),
       {"[INV-PLAN-01] self-edge detected: X -> X", "[INV-PLAN-02] edge references non-existent source node: X",
        "[INV-PLAN-02] edge references non-existent target node: X"}},
      {"ring", plan_of({"A", "B", "C"}, {{"A", "B", D}, {"B", "C", D}, {"C", "A", D}}), {cycle, no_root, no_leaf}},
      {"duplicate edges", plan_of({"A", "B"}, {{"A", "B", D}, {"A", "B", D}, {"A", "B", C}}), {}},
  };
  // Input mappings: backed by a Data or Completion edge from the source only.
  auto mapped = [](std::vector<PlanEdge> edges) {
    Plan p = plan_of({"A", "B"}, std::move(edges));
    p.nodes.at("B").input_mapping["in"] = {"A", "out"};
    return p;
  };
  const std::string unbacked = "[INV-PLAN-02] node B input_mapping 'in' from 'A' has no Data/CompletionDependency edge";
  cases.push_back({"mapping by data edge", mapped({{"A", "B", D}}), {}});
  cases.push_back({"mapping by completion edge", mapped({{"A", "B", C}}), {}});
  cases.push_back({"mapping by co-start only", mapped({{"A", "B", S}}), {unbacked}});
  cases.push_back({"mapping against the edge", mapped({{"B", "A", D}}), {unbacked}});
  // A missing source gives one finding; the complaint about a missing edge is not added on top of
  // it.
  Plan ghost = plan_of({"A"}, {});
  ghost.nodes.at("A").input_mapping["in"] = {"Z", "out"};
  cases.push_back(
      {"mapping from a missing node", ghost, {"[INV-PLAN-02] node A input_mapping 'in' references non-existent source node: Z"}});

  for (const Case& c : cases) {
    // The copy shows that validating leaves the plan as it was, and the second call that the
    // answer does not depend on an earlier run.
    const Plan before = c.plan;
    EXPECT_EQ(texts(validate_plan_dag(c.plan)), c.expected) << c.name;
    EXPECT_EQ(texts(validate_plan_dag(c.plan)), c.expected) << c.name << " (again)";
    EXPECT_EQ(c.plan, before) << c.name;
  }
}

std::vector<std::vector<std::string>> as_sets(Levels levels) {
  for (auto& level : levels) std::ranges::sort(level);
  return levels;
}

// The findings written out plainly (nested scans, a colouring walk for cycles), for
// random plans to be checked against.
std::vector<std::string> plain_findings(const Plan& plan) {
  // Returning here also keeps the root and leaf checks below from being true of zero nodes.
  if (plan.nodes.empty()) return {"[INV-PLAN-05] plan must have at least one node"};
  std::vector<std::string> out;
  auto has = [&](const std::string& id) { return plan.nodes.contains(id); };
  auto dependency = [](const PlanEdge& e) { return e.edge_type != EdgeType::CoStart; };
  // A loop of its own, so that self-edges of later edges still come before missing ends of earlier
  // ones.
  for (const auto& e : plan.edges)
    if (e.from == e.to) out.push_back("[INV-PLAN-01] self-edge detected: " + e.from + " -> " + e.to);
  for (const auto& e : plan.edges) {
    if (!has(e.from)) out.push_back("[INV-PLAN-02] edge references non-existent source node: " + e.from);
    if (!has(e.to)) out.push_back("[INV-PLAN-02] edge references non-existent target node: " + e.to);
  }
  // Findings follow the iteration order of the nodes and then of their mappings, so the validator
  // has to visit them in the same order to match.
  for (const auto& [id, node] : plan.nodes) {
    for (const auto& [key, output] : node.input_mapping) {
      if (!has(output.source_node)) {
        out.push_back("[INV-PLAN-02] node " + id + " input_mapping '" + key +
                      "' references non-existent source node: " + output.source_node);
        continue;
      }
      bool backed = std::any_of(plan.edges.begin(), plan.edges.end(), [&](const PlanEdge& e) {
        return dependency(e) && e.from == output.source_node && e.to == id;
      });
      if (!backed)
        out.push_back("[INV-PLAN-02] node " + id + " input_mapping '" + key + "' from '" + output.source_node +
                      "' has no Data/CompletionDependency edge");
    }
  }
  std::map<std::string, int> colour;  // 0 new, 1 on the path, 2 done
  bool cycle = false;
  // A std::function, because the lambda has to call itself by name. An id not yet seen reads as 0,
  // since the map's operator[] inserts a zero.
  std::function<void(const std::string&)> walk = [&](const std::string& id) {
    colour[id] = 1;
    for (const auto& e : plan.edges) {
      // Edges to missing nodes lead nowhere and are skipped. The edge type is not tested, so
      // co-start edges can close a cycle.
      if (e.from != id || !has(e.to)) continue;
      // A target still on the path closes a ring: in A -> B -> C -> A, A is 1 when C is scanned. A
      // second A -> B edge finds B at 2 and is harmless.
      if (colour[e.to] == 1) cycle = true;
      if (colour[e.to] == 0) walk(e.to);
    }
    colour[id] = 2;
  };
  // Starts from every node not yet reached, because a ring may be cut off from the first one.
  // However many rings there are, one flag gives one finding.
  for (const auto& [id, node] : plan.nodes)
    if (colour[id] == 0) walk(id);
  if (cycle) out.push_back("[INV-PLAN-01] cycle detected in plan DAG");
  // Asks whether each node has a dependency edge coming in (true) or going out (false). The other
  // end need not exist, so A -> missing still counts as outgoing for A.
  auto every = [&](bool incoming) {
    return std::all_of(plan.nodes.begin(), plan.nodes.end(), [&](const auto& entry) {
      return std::any_of(plan.edges.begin(), plan.edges.end(), [&](const PlanEdge& e) {
        return dependency(e) && (incoming ? e.to : e.from) == entry.first;
      });
    });
  };
  if (every(true)) out.push_back("[INV-PLAN-03] no root node found: every node has incoming Data/Completion edges");
  if (every(false)) out.push_back("[INV-PLAN-04] no leaf node found: every node has outgoing Data/Completion edges");
  return out;
}

TEST(PlanValidation, RandomPlansMatchAPlainCheck) {
  std::mt19937 rng(20261219);
  const EdgeType kinds[] = {D, C, S};
  std::size_t with_findings = 0;
  for (int round = 0; round < 400; ++round) {
    // Every third plan is built sound (forward dependency edges between its own nodes,
    // inputs fed along them), the rest loosely, so both outcomes are common.
    const bool sound = round % 3 == 0;
    // Sound plans have 1 to 12 nodes, loose ones 0 to 11, so the empty plan turns up only among
    // the loose.
    const std::size_t n = rng() % 12 + (sound ? 1 : 0);
    // The extra three also keep the modulo below from dividing by zero when a loose plan has no
    // nodes.
    const std::size_t id_range = sound ? n : n + 3;  // wider: some ends and sources dangle
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(fmt::format("n{}", i));
    std::vector<PlanEdge> edges;
    const std::size_t edge_count = rng() % (2 * n + 2);
    for (std::size_t i = 0; i < edge_count; ++i) {
      std::size_t a = rng() % id_range, b = rng() % id_range;
      // A sound plan's edges all run from lower to higher number, which rules out cycles and
      // leaves n0 a root and the last node a leaf. Loose plans keep about a quarter of their
      // backward draws.
      if ((sound || rng() % 4 != 0) && a > b) std::swap(a, b);  // mostly forward
      if (sound && a == b) continue;
      // Sound plans draw from the first two kinds only, leaving out co-start. The feeding list
      // below relies on this: it ignores the edge type, yet each source in it must back an input.
      edges.push_back({fmt::format("n{}", a), fmt::format("n{}", b), kinds[rng() % (sound ? 2 : 3)]});
    }
    Plan plan = plan_of(ids, edges);
    for (auto& [id, node] : plan.nodes) {
      std::vector<std::string> feeding;
      for (const auto& e : plan.edges)
        if (e.to == id) feeding.push_back(e.from);
      // Up to two inputs, under the distinct keys k2 and k1. A sound node without incoming edges
      // gets none, as no source would be backed.
      for (std::size_t k = rng() % 3; k > 0; --k) {
        if (sound && feeding.empty()) break;
        const std::string source =
            sound ? feeding[rng() % feeding.size()] : fmt::format("n{}", rng() % id_range);
        node.input_mapping[fmt::format("k{}", k)] = {source, "out"};
      }
    }
    const auto expected = plain_findings(plan);
    with_findings += expected.empty() ? 0 : 1;
    // Stops at the first mismatch; with the fixed seed, the round number is enough to find that
    // plan again.
    ASSERT_EQ(texts(validate_plan_dag(plan)), expected) << "round " << round;
  }
  // Of the 400 rounds, 134 are sound and give no findings, so at most 266 can count here. The
  // lower bound makes sure the loose rounds really produce faulty plans.
  EXPECT_GT(with_findings, 150u);
  EXPECT_LT(with_findings, 330u);
}

TEST(TopoSort, LevelsAndCycles) {
  using L = std::vector<std::vector<std::string>>;
  // Each entry lists what a node depends on, so a comes out first, and b and c share the next
  // level. The cases after it show that an unknown dependency is ignored, that d joins the first
  // level however late it is listed, and that a repeated dependency counts once.
  EXPECT_EQ(as_sets(*topo_sort({{"b", {"a"}}, {"c", {"a"}}, {"a", {}}})), (L{{"a"}, {"b", "c"}}));
  EXPECT_EQ(as_sets(*topo_sort({{"x", {"not-a-node"}}})), (L{{"x"}}));
  EXPECT_EQ(as_sets(*topo_sort({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {}}})), (L{{"a", "d"}, {"b"}, {"c"}}));
  EXPECT_EQ(as_sets(*topo_sort({{"a", {}}, {"b", {"a", "a"}}})), (L{{"a"}, {"b"}}));
  EXPECT_TRUE(topo_sort({}).value().empty());
  // A ring fails the whole sort, even in the third graph, where a could have been placed.
  for (const DependencyGraph& cyclic : {DependencyGraph{{"a", {"a"}}}, DependencyGraph{{"a", {"b"}}, {"b", {"a"}}},
                                        DependencyGraph{{"a", {}}, {"b", {"c"}}, {"c", {"b"}}}}) {
    auto r = topo_sort(cyclic);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "circular dependency detected in dependency graph");
  }
  // c needs a and b, but a is not selected and so does not hold c back. Adding b -> c then closes
  // a ring inside the selection. A name selected twice appears once.
  AgentDependencies deps;
  deps.add_dependency("c", "a");
  deps.add_dependency("c", "b");
  const std::vector<std::string> selected = {"b", "c"};
  EXPECT_EQ(as_sets(*deps.execution_levels(selected)), (L{{"b"}, {"c"}}));
  deps.add_dependency("b", "c");
  EXPECT_FALSE(deps.execution_levels(selected).has_value());
  const std::vector<std::string> alone = {"a", "a"};
  EXPECT_EQ(as_sets(*deps.execution_levels(alone)), (L{{"a"}}));
}

// The levels equal python3-toposort's on random graphs (without self-dependencies,
// which it drops and we call a cycle).
TEST(TopoSort, MatchesThePythonToposortPeer) {
  std::mt19937 rng(20240501);
  std::vector<DependencyGraph> graphs;
  for (int g = 0; g < 60; ++g) {
    const int n = 1 + static_cast<int>(rng() % 30);
    // Every fourth graph may have dependencies in both directions and so cycles; the others depend
    // on lower-numbered nodes only.
    const bool acyclic = g % 4 != 0;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(fmt::format("n{}", i));
    DependencyGraph graph;
    for (int i = 0; i < n; ++i) {
      // Creates the entry even when no dependency follows, so that isolated nodes are in the graph
      // too.
      auto& deps = graph[names[i]];
      for (int j = 0; j < n; ++j) {
        if (j == i || (acyclic && j > i) || rng() % 5 != 0) continue;
        deps.push_back(names[j]);
      }
    }
    graphs.push_back(std::move(graph));
  }
  // A writable array, because mkstemp replaces the X's in place. The descriptor is closed at once,
  // as the stream below opens the file by name.
  char path[] = "/tmp/rudivir-toposort-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes the stream, which flushes it before the script reads the file. Each
    // graph takes one line, and the answers are read back in the same order.
    std::ofstream input(path);
    for (const auto& graph : graphs) input << core::record_to_json(graph) << "\n";
  }
  // Error output is merged into the answers, so if the script fails its message shows up in the
  // failed assertion. If the pipe cannot be opened, the output stays empty and the first getline
  // fails.
  const std::string command = "/usr/bin/python3 " + std::string(RUDIVIR_SOURCE_DIR) +
                              "/src/morvel/tests/peers/toposort_levels.py < " + path + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::remove(path);
  std::istringstream lines(output);
  std::string line;
  std::size_t cycles = 0;
  for (const auto& graph : graphs) {
    ASSERT_TRUE(std::getline(lines, line)) << output;
    auto ours = topo_sort(graph);
    if (line == "cycle") {
      ++cycles;
      EXPECT_FALSE(ours.has_value());
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << line;
    // Builds the script's line format by hand, for example [["n0"], ["n1", "n2"]]. A length above
    // 1 means that a level already follows the opening bracket. The generated names need no
    // escaping.
    std::string rendered = "[";
    for (const auto& level : as_sets(*ours)) {
      if (rendered.size() > 1) rendered += ", ";
      rendered += "[";
      for (std::size_t i = 0; i < level.size(); ++i) {
        rendered += i ? ", \"" : "\"";
        rendered += level[i];
        rendered += '"';
      }
      rendered += "]";
    }
    rendered += "]";
    EXPECT_EQ(rendered, line);
  }
  // Guards against the cycle branch never having run.
  EXPECT_GT(cycles, 0u);
}

// A message without a ttl does not expire. With one, it expires strictly after sent_at plus ttl:
// sent at 1000 s 500 ns with one second to live, it is alive at 1001 s 500 ns and expired one
// nanosecond later.
TEST(MessageExpiry, ToTheNanosecond) {
  MessageEnvelope m;
  m.sent_at = core::Timestamp{1000, 500};
  EXPECT_FALSE(is_expired(m, core::Timestamp{999999999, 0}));
  m.ttl = core::Duration::zero();
  EXPECT_FALSE(is_expired(m, m.sent_at));
  EXPECT_TRUE(is_expired(m, core::Timestamp{1000, 501}));
  m.ttl = core::Duration::from_secs(1);
  EXPECT_FALSE(is_expired(m, core::Timestamp{1001, 500}));
  EXPECT_TRUE(is_expired(m, core::Timestamp{1001, 501}));
  // The largest ttl added to the send time must not overflow into the past, so even the latest
  // timestamp tried here is not expired.
  m.ttl = core::Duration::max();
  EXPECT_FALSE(is_expired(m, core::Timestamp{INT64_MAX, 999'999'999}));
  m.ttl = core::Duration::zero();
  m.sent_at = core::Timestamp::now();
  EXPECT_FALSE(is_expired(m, m.sent_at));
}

}  // namespace
}  // namespace rudivir::morvel
