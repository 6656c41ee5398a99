// The graph database node: ids, dense positions after deletion, relationship cleanup,
// the MATCH reader and the node's input checks.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/execution_context.h"
#include "core/node_registry.h"
#include "nodes/data/graph_node.h"
#include "nodes/library_node.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using testing::json;
using testing::json_map;

// Builds a new node for each call, so anything that lasts from one call to the next must live in
// the graph behind the registry. GraphDatabaseNode has to be registered first, since the result of
// create is dereferenced directly.
std::expected<core::ValueMap, core::NodeError> execute(const core::NodeRegistry& registry, core::ValueMap inputs) {
  auto node = registry.create("GraphDatabaseNode", core::ValueMap());
  core::ExecutionContext ctx;
  return (*node)->execute(ctx, std::move(inputs));
}

// A registry whose graph the test can also inspect directly.
struct Graph {
  // The registration receives this same pointer, which is why backend() sees the effect of
  // operations run through the registry.
  std::shared_ptr<InMemoryGraphBackend> graph = std::make_shared<InMemoryGraphBackend>();
  core::NodeRegistry registry;
  Graph() { register_backend_node<GraphDatabaseNode>(registry, graph); }
  std::expected<core::ValueMap, core::NodeError> run(core::ValueMap inputs) { return execute(registry, std::move(inputs)); }
  std::expected<core::ValueMap, core::NodeError> run(std::string_view inputs) { return run(json_map(inputs)); }
  InMemoryGraphBackend& backend() { return *graph; }
  // Folds success and failure into one string, "true" or the error message, so that callers can
  // check either with a single EXPECT_EQ.
  static std::string truth(const std::expected<core::ValueMap, core::NodeError>& r) {
    if (!r) return r.error().message();
    return *r->get("result") == core::Value(true) ? "true" : r->get("result")->debug();
  }
  // Both arguments are spliced in as raw JSON, so labels need their brackets, as in ["P"]. Returns
  // the new id, or the error message on failure; the id comes under node_id while result stays
  // null.
  std::string create(std::string_view labels, std::string_view properties = "{}") {
    std::string in = R"({"operation": "create_node", "labels": )";
    in += labels;
    in += R"(, "properties": )";
    in += properties;
    in += "}";
    auto r = run(in);
    if (!r) return r.error().message();
    EXPECT_EQ(*r->get("count"), core::Value(1));
    EXPECT_TRUE(r->get("result")->is_null());
    return std::string(*r->get("node_id")->as_str());
  }
  // The ids and the type are put between quotes without escaping, so they must not contain quotes
  // or backslashes.
  std::string link(std::string_view from, std::string_view to, std::string_view type = "KNOWS") {
    std::string in = R"({"operation": "create_relationship", "from_id": ")";
    in += from;
    in += R"(", "to_id": ")";
    in += to;
    in += R"(", "relationship_type": ")";
    in += type;
    in += R"("})";
    return truth(run(in));
  }
  std::string remove(std::string_view id) {
    std::string in = R"({"operation": "delete_node", "node_id": ")";
    in += id;
    in += R"("})";
    return truth(run(in));
  }
  // The ids found, space-separated, or the error message; checks `count` against them.
  std::string found(std::string_view inputs) { return found(json_map(inputs)); }
  // Each id is followed by a space, so two hits read "node_3 node_2 " and no hit gives an empty
  // string. The order is the one the node returned, which lets tests observe positions.
  std::string found(core::ValueMap inputs) {
    auto r = run(std::move(inputs));
    if (!r) return r.error().message();
    std::string ids;
    const core::ValueArray& list = *r->get("result")->as_array();
    for (const core::Value& n : list) {
      ids += *n.as_object()->get("id")->as_str();
      ids += ' ';
    }
    EXPECT_EQ(*r->get("count"), core::Value(list.size()));
    EXPECT_EQ(*r->get("success"), core::Value(true));
    return ids;
  }
};

// Fills the map directly instead of through JSON text, so quotes inside a query need no escaping.
core::ValueMap query(std::string_view text) {
  core::ValueMap in;
  in.insert("operation", core::Value("query"));
  in.insert("query", core::Value(text));
  return in;
}

TEST(GraphDatabase, IdsAreNeverReusedAndPositionsStayDense) {
  Graph g;
  EXPECT_EQ(g.create(R"(["P"])"), "node_1");
  EXPECT_EQ(g.create(R"(["P"])"), "node_2");
  EXPECT_EQ(g.create(R"(["P"])"), "node_3");
  EXPECT_EQ(g.remove("node_1"), "true");
  // The last node took the freed position.
  EXPECT_EQ(g.found(R"({"operation": "match", "labels": ["P"]})"), "node_3 node_2 ");
  EXPECT_EQ(g.link("node_2", "node_3"), "true");
  EXPECT_EQ(g.remove("node_3"), "true");
  // node_3 was the target of the only link, so deleting it must drop the link although its source,
  // node_2, stays.
  EXPECT_EQ(g.backend().relationship_count(), 0u);
  // Only node_2 is left here, yet the new id is node_4: numbering follows the ids handed out, not
  // the number of nodes.
  EXPECT_EQ(g.create("[]"), "node_4");
  EXPECT_EQ(g.remove("node_1"), "node execution failed: node not found: node_1");
}

TEST(GraphDatabase, DeletingRemovesRelationshipsInBothDirections) {
  Graph g;
  for (int i = 0; i < 4; ++i) g.create(R"(["N"])");
  // node_2 has outgoing, incoming, a self-loop and parallel links; the others keep one.
  const std::pair<std::string_view, std::string_view> links[] = {
      {"node_1", "node_2"}, {"node_2", "node_3"}, {"node_2", "node_2"},
      {"node_2", "node_3"}, {"node_3", "node_4"}, {"node_4", "node_2"}};
  for (const auto& [from, to] : links) ASSERT_EQ(g.link(from, to), "true");
  EXPECT_EQ(g.backend().relationship_count(), 6u);
  EXPECT_EQ(g.remove("node_2"), "true");
  // Five of the six links touch node_2, which leaves node_3 to node_4. The self-loop is both
  // outgoing and incoming but must be removed and counted once.
  EXPECT_EQ(g.backend().relationship_count(), 1u);
  EXPECT_EQ(g.backend().node_count(), 3u);
  // The remaining link still joins node_3 and node_4: deleting node_4 (now moved) drops it.
  EXPECT_EQ(g.remove("node_4"), "true");
  EXPECT_EQ(g.backend().relationship_count(), 0u);
  EXPECT_EQ(g.remove("node_2"), "node execution failed: node not found: node_2");
  // Every remaining node stays reachable under its id after the moves.
  EXPECT_EQ(g.link("node_1", "node_3", ""), "true");
  // node_3 is the target of the link just made, so this deletion has to clean up the link on
  // node_1's side before node_1 is deleted in turn.
  EXPECT_EQ(g.remove("node_3"), "true");
  EXPECT_EQ(g.remove("node_1"), "true");
  EXPECT_EQ(g.backend().node_count(), 0u);
  EXPECT_EQ(g.backend().relationship_count(), 0u);
}

// Random links and deletions against a plain list of (source, target) ids: every deletion
// must drop exactly the links touching the node, whatever positions were moved before.
TEST(GraphDatabase, DeletionsKeepRelationshipsConsistentWithAModel) {
  Graph g;
  // The fixed seed makes every run repeat the same steps. The standard defines the output of
  // mt19937 but not that of the distributions, so plain modulo keeps the sequence the same across
  // libraries.
  std::mt19937 random(7);
  std::vector<std::string> alive;
  std::vector<std::pair<std::string, std::string>> links;
  for (int step = 0; step < 600; ++step) {
    const unsigned pick = random() % 10;
    // Picks 0 to 2 create, 3 to 7 link, and 8 or 9 delete. With fewer than two nodes it creates
    // whatever the pick, which also keeps the modulo by alive.size() below from dividing by zero.
    if (alive.size() < 2 || pick < 3) {
      alive.push_back(g.create(R"(["N"])"));
    } else if (pick < 8) {
      const std::string& a = alive[random() % alive.size()];
      // May pick the same node as a, and the same pair may come up again, so self-loops and
      // parallel links arise without special cases.
      const std::string& b = alive[random() % alive.size()];
      ASSERT_EQ(g.link(a, b), "true");
      links.emplace_back(a, b);
    } else {
      const std::size_t i = random() % alive.size();
      // Must be a copy: the erase below shifts the elements of alive, and the id is still needed
      // afterwards to filter links.
      const std::string id = alive[i];
      ASSERT_EQ(g.remove(id), "true");
      alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(i));
      std::erase_if(links, [&](const auto& l) { return l.first == id || l.second == id; });
    }
    // Checking after each step stops the test at the first one where graph and model differ, and
    // prints its number.
    ASSERT_EQ(g.backend().relationship_count(), links.size()) << step;
    ASSERT_EQ(g.backend().node_count(), alive.size()) << step;
  }
  // Empties the graph, so a link left behind by an earlier move would show in the final count.
  while (!alive.empty()) {
    ASSERT_EQ(g.remove(alive.back()), "true");
    alive.pop_back();
  }
  EXPECT_EQ(g.backend().relationship_count(), 0u);
}

TEST(GraphDatabase, RelationshipEndsAreCheckedSourceFirst) {
  Graph g;
  g.create(R"(["A"])");
  // Both ends are unknown here, and the message names the source. The next call has a valid source
  // and so reaches the target check.
  EXPECT_EQ(g.link("nope", "gone"), "node execution failed: source node not found: nope");
  EXPECT_EQ(g.link("node_1", "gone"), "node execution failed: target node not found: gone");
  EXPECT_EQ(g.backend().relationship_count(), 0u);
}

TEST(GraphDatabase, MatchComparesLabelsAndValuesExactly) {
  Graph g;
  // The label 7 is not a string and is skipped: the match below returns this node with only Person
  // and Admin.
  const std::string ann = g.create(R"(["Person", 7, "Admin"])", R"({"age": 30, "name": "Ann"})");
  // Age is stored as 30, 30.0 and "30" on the three nodes, so the cases can tell integer,
  // floating-point and string values apart.
  const std::string bob = g.create(R"(["Person"])", R"({"age": 30.0, "tags": [1, {"a": "b"}]})");
  const std::string cid = g.create(R"(["Admin"])", R"({"age": "30"})");
  auto r = g.run(R"({"operation": "match", "labels": ["Admin"], "filter": {"name": "Ann"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get("result"), json(R"([{"id": "node_1", "labels": ["Person", "Admin"],
                                         "properties": {"age": 30, "name": "Ann"}}])"));
  struct Case {
    std::string_view inputs, ids;
  };
  // Only the first label selects: ["Person", "Admin"] also finds node_2, which is no Admin, and
  // misses node_3, which is. If the first entry is not a string, labels counts as missing. A
  // filter that is not an object is ignored, and lists must be equal as a whole, so [1] does not
  // match the longer tags.
  const Case cases[] = {
      {R"({"operation": "match", "labels": ["Person", "Admin"]})", "node_1 node_2 "},
      {R"({"operation": "match", "labels": ["Person"], "filter": {"age": 30}})", "node_1 "},
      {R"({"operation": "match", "labels": ["Person"], "filter": {"age": 30.0}})", "node_2 "},
      {R"({"operation": "match", "labels": ["Admin"], "filter": {"age": "30"}})", "node_3 "},
      {R"({"operation": "match", "labels": ["Person"], "filter": {"tags": [1, {"a": "b"}]}})", "node_2 "},
      {R"({"operation": "match", "labels": ["Person"], "filter": {"tags": [1]}})", ""},
      {R"({"operation": "match", "labels": ["Person"], "filter": "not an object"})", "node_1 node_2 "},
      {R"({"operation": "match", "labels": ["person"]})", ""},
      {R"({"operation": "match", "labels": []})", "missing required input: labels"},
      {R"({"operation": "match", "labels": [1, "Person"]})", "missing required input: labels"},
      {R"({"operation": "match"})", "missing required input: labels"},
  };
  for (const Case& c : cases) EXPECT_EQ(g.found(c.inputs), c.ids) << c.inputs;
  (void)ann, (void)bob, (void)cid;
}

TEST(GraphDatabase, MatchQueriesReadLabelAndStringFilter) {
  Graph g;
  g.create(R"(["Person"])", R"({"name": "Alice", "city": "Paris", "age": 30})");
  g.create(R"(["Person"])", R"({"name": "Bob", "age": "30", "url": "a:b"})");
  g.create(R"(["City"])", R"({"name": "Alice"})");
  const std::string bad = "node execution failed: unsupported query syntax: ";
  struct Case {
    std::string_view text, ids;
  };
  // Filter values are read as strings, quoted or not, so {age: 30} finds node_2 with "30" and not
  // node_1 with the number 30. When a key is repeated the last value wins, which is why Bob then
  // Alice gives node_1. Entries without a colon and empty entries add no condition, and neither
  // does a brace pair in the wrong order. Text after the node pattern is not evaluated: the WHERE
  // clause does not exclude node_3, which has no x.
  const Case cases[] = {
      {"MATCH (n:Person) RETURN n", "node_1 node_2 "},
      {"  match (n:Person)", "node_1 node_2 "},
      {"MATCH (p:Person {name: 'Alice', city: Paris}) RETURN p", "node_1 "},
      {"MATCH (p:Person {name: \"Alice\"})", "node_1 "},
      {"MATCH (p:Person {age: 30})", "node_2 "},
      {"MATCH (p:Person {url: 'a:b'})", "node_2 "},
      {"MATCH (p:Person {name})", "node_1 node_2 "},
      {"MATCH (p:Person {name: 'Bob', name: 'Alice'})", "node_1 "},
      {"MATCH (p:Person{,name:Bob,})", "node_2 "},
      {"MATCH (p:Person) } {name: 'Bob'", "node_1 node_2 "},
      {"MATCH (c:City)-[:IN]->(x) WHERE c.x = 1 LIMIT 1", "node_3 "},
      {"\u3000MATCH (n:Person\u3000{name: Bob})\u2003", "node_2 "},
  };
  for (const Case& c : cases) EXPECT_EQ(g.found(query(c.text)), c.ids) << c.text;
  // A label is required directly after the colon, so a missing one, an empty one and one preceded
  // by a space are all refused.
  for (std::string_view text : {"MATCH (n)", "MATCH (n: Person)", "RETURN n", "", "MATC (n:Person)", "MATCH (n:)"})
    EXPECT_EQ(g.found(query(text)), bad + std::string(text)) << text;
  // The message quotes the query as received, white space included.
  EXPECT_EQ(g.found(query("  MATCH (n) ")), bad + "  MATCH (n) ");
}

TEST(GraphDatabase, InputChecks) {
  Graph g;
  struct Case {
    std::string_view inputs, message;
  };
  // An input of the wrong kind is reported as missing, and operation names are case-sensitive. The
  // relationship rows use ids that do not exist, yet the missing input is what gets reported, so
  // inputs are checked before the graph is searched. The "Query" row needs the j delimiter because
  // its text contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {R"({})", "missing required input: operation"},
      {R"({"operation": 3})", "missing required input: operation"},
      {R"j({"operation": "Query", "query": "MATCH (n:P)"})j", ""},
      {R"({"operation": "query"})", "missing required input: query"},
      {R"({"operation": "create_node", "properties": {}})", "missing required input: labels"},
      {R"({"operation": "create_node", "labels": "P"})", "missing required input: labels"},
      {R"({"operation": "create_relationship", "to_id": "a", "relationship_type": "T"})", "missing required input: from_id"},
      {R"({"operation": "create_relationship", "from_id": "a", "relationship_type": "T"})", "missing required input: to_id"},
      {R"({"operation": "create_relationship", "from_id": "a", "to_id": "b"})", "missing required input: relationship_type"},
      {R"({"operation": "delete_node", "node_id": 1})", "missing required input: node_id"},
  };
  for (const Case& c : cases) {
    auto r = g.run(c.inputs);
    ASSERT_FALSE(r) << c.inputs;
    // An empty message marks the row whose error is checked field by field, as an InvalidInput,
    // instead of by its text.
    if (c.message.empty()) {
      const auto* invalid = r.error().get_if<core::NodeError::InvalidInput>();
      ASSERT_NE(invalid, nullptr) << c.inputs;
      EXPECT_EQ(invalid->name, "operation");
      EXPECT_EQ(invalid->expected, "query, create_node, create_relationship, delete_node, or match");
      EXPECT_EQ(invalid->got, "Query");
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.inputs;
    }
  }
  // None of the refused calls may leave a node behind or use up an id, so the creation that
  // follows still gets node_1.
  EXPECT_EQ(g.backend().node_count(), 0u);
  // An empty label list makes a node without labels; properties of another kind are dropped.
  EXPECT_EQ(g.create("[]", "[1]"), "node_1");
}

TEST(GraphDatabase, OneGraphPerRegistrySharedByItsNodes) {
  core::NodeRegistry a, b;
  register_graph_database_node(a);
  register_graph_database_node(b);
  const auto create = json_map(R"({"operation": "create_node", "labels": ["P"]})");
  EXPECT_EQ(*execute(a, create)->get("node_id"), core::Value("node_1"));
  EXPECT_EQ(*execute(a, create)->get("node_id"), core::Value("node_2"));
  // The second registry starts again at node_1, while the two calls on the first continued its
  // numbering although each ran on a newly created node.
  EXPECT_EQ(*execute(b, create)->get("node_id"), core::Value("node_1"));
  EXPECT_EQ(*execute(a, json_map(R"({"operation": "match", "labels": ["P"]})"))->get("count"), core::Value(2));
  const core::NodeMetadata* m = a.get("GraphDatabaseNode");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->category, "graph_db");
  for (const auto& p : m->inputs) EXPECT_FALSE(p.description.has_value()) << p.name.view();
}

}  // namespace
}  // namespace rudivir::nodes::data
