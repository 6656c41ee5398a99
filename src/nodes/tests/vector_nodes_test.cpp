// The vector nodes through a registry, so that all of them share its store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/execution_context.h"
#include "core/node_registry.h"
#include "nodes/data/vector_nodes.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using testing::json_map;

// Each instance owns its registry. Both helpers create a new node per call, so whatever one call
// leaves for the next must live in the registry's store and not in a node.
struct Vectors {
  core::NodeRegistry registry;
  Vectors() { register_vector_nodes(registry); }
  // The output's debug text or the error message (creation errors included).
  std::string run(std::string_view type, std::string_view config, std::string_view inputs) {
    // Config errors surface here, before any input is read; the Manhattan case in
    // ErrorsLeaveTheStoreUnchanged gets its message from this return.
    auto node = registry.create(type, json_map(config));
    if (!node) return node.error().message();
    core::ExecutionContext ctx;
    auto r = (*node)->execute(ctx, json_map(inputs));
    return r ? r->debug() : r.error().message();
  }
  // "id:score" of each hit, space separated.
  std::string query(std::string_view config, std::string_view inputs) {
    auto node = registry.create("VectorQueryNode", json_map(config));
    if (!node) return node.error().message();
    core::ExecutionContext ctx;
    auto r = (*node)->execute(ctx, json_map(inputs));
    if (!r) return r.error().message();
    std::string out;
    // The unchecked accessors need a successful query to return an array of objects with a string
    // id and a float score. A change to that output shape has to be made here too.
    for (const core::Value& hit : r->get("results")->array_unchecked()) {
      const core::ValueMap& h = hit.object_unchecked();
      if (!out.empty()) out += ' ';
      out += *h.get("id")->as_str();
      out += ':';
      // std::to_string prints six decimals and no exponent, which is why the expected texts read
      // -1.414214 and, for the lowest float, 39 digits in full.
      out += std::to_string(h.get("score")->float_unchecked());
    }
    return out;
  }
};

// Calls similarity directly, without a registry. Higher means closer for every metric, so
// Euclidean is the negated distance: {3, 4} against {0, 0} gives -5.
TEST(VectorSimilarity, ScoresPerMetric) {
  const float lowest = std::numeric_limits<float>::lowest();
  struct Case {
    std::vector<float> s, q;
    float cosine, euclidean, dot;
  };
  // The expected values stand in the order cosine, euclidean, dot. {0, 2} against {0, -1} gives -2
  // / (2 * 1) = -1, a distance of 3 as -3, and -2. A zero vector has cosine 0 and not NaN. Unequal
  // lengths, or two empty vectors, give 0 for cosine and dot but the lowest float for Euclidean,
  // since 0 there would mean a perfect match.
  const Case cases[] = {
      {{1, 0}, {1, 0}, 1, 0, 1},
      {{3, 4}, {0, 0}, 0, -5, 0},
      {{1, 2, 3}, {1, 2}, 0, lowest, 0},
      {{}, {}, 0, lowest, 0},
      {{0, 2}, {0, -1}, -1, -3, -2},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(similarity(c.s, c.q, SimilarityMetric::Cosine), c.cosine);
    EXPECT_FLOAT_EQ(similarity(c.s, c.q, SimilarityMetric::Euclidean), c.euclidean);
    EXPECT_FLOAT_EQ(similarity(c.s, c.q, SimilarityMetric::DotProduct), c.dot);
  }
}

TEST(VectorNodes, UpsertReplacesInPlaceAndRanks) {
  Vectors v;
  // The ids are echoed per input item, so b appears twice and the count is 4 although only three
  // entries are stored. The second b carries n as 1.0, which the filter cases below depend on.
  EXPECT_EQ(v.run("VectorUpsertNode", "{}", R"({"vectors": [
        {"id": "a", "embedding": [1, 0], "metadata": {"kind": "x", "n": 1}},
        {"id": "b", "embedding": [0.5, 0.5]},
        {"id": "c", "embedding": [0, 1], "metadata": {"kind": "y"}},
        {"id": "b", "embedding": [1, 0], "metadata": {"kind": "x", "n": 1.0}}]})"),
            R"({"ids": Array([String("a"), String("b"), String("c"), String("b")]), "upserted_count": Integer(4)})");
  // b was replaced as a whole in its place; ties keep insertion order.
  EXPECT_EQ(v.query("{}", R"({"query_vector": [1, 0]})"), "a:1.000000 b:1.000000 c:0.000000");
  // Replacing an existing id later still keeps its position.
  EXPECT_EQ(v.run("VectorUpsertNode", "{}", R"({"vectors": [{"id": "a", "embedding": [0, 1]}]})"),
            R"({"ids": Array([String("a")]), "upserted_count": Integer(1)})");
  struct Case {
    std::string_view config, inputs, out;
  };
  // The store now holds a [0, 1] without metadata, b [1, 0] with kind x and n 1.0, and c [0, 1]
  // with kind y, in that order. Against [1, 0], a differs by (-1, 1), hence -1.414214. Metric
  // names match in any case and with or without the underscore, while collection names are
  // case-sensitive. A top_k of 0 returns nothing, -1 returns all three, and a filter that is not
  // an object is ignored.
  const Case cases[] = {
      {"{}", R"({"query_vector": [0, 1]})", "a:1.000000 c:1.000000 b:0.000000"},
      {R"({"metric": "Euclidean"})", R"({"query_vector": [1, 0]})", "b:0.000000 a:-1.414214 c:-1.414214"},
      {R"({"metric": "DOT_PRODUCT"})", R"({"query_vector": [2, 3]})", "a:3.000000 c:3.000000 b:2.000000"},
      {R"({"metric": "dotproduct"})", R"({"query_vector": [2, 3], "top_k": 1})", "a:3.000000"},
      {"{}", R"({"query_vector": [0, 1], "top_k": 0})", ""},
      {"{}", R"({"query_vector": [0, 1], "top_k": -1})", "a:1.000000 c:1.000000 b:0.000000"},
      // A query of another length: every entry stays, at the "does not apply" score.
      {R"({"metric": "euclidean"})", R"({"query_vector": []})",
       "a:-340282346638528859811704183484516925440.000000 b:-340282346638528859811704183484516925440.000000 "
       "c:-340282346638528859811704183484516925440.000000"},
      // Filters compare values kind and all: Float 1.0 is not Integer 1.
      {"{}", R"({"query_vector": [1, 0], "filter": {"kind": "x"}})", "b:1.000000"},
      {"{}", R"({"query_vector": [1, 0], "filter": {"n": 1}})", ""},
      {"{}", R"({"query_vector": [1, 0], "filter": {"n": 1.0}})", "b:1.000000"},
      {"{}", R"({"query_vector": [1, 0], "filter": {}})", "b:1.000000 a:0.000000 c:0.000000"},
      {"{}", R"({"query_vector": [1, 0], "filter": "ignored"})", "b:1.000000 a:0.000000 c:0.000000"},
      {R"({"collection": "other"})", R"({"query_vector": [1, 0]})", ""},
      {R"({"collection": "Default"})", R"({"query_vector": [1, 0]})", ""},
  };
  // Queries leave the store alone, so these cases may be reordered or extended freely.
  for (const Case& c : cases) EXPECT_EQ(v.query(c.config, c.inputs), c.out) << c.config << c.inputs;

  // Results carry id, widened score and a copy of the metadata.
  EXPECT_EQ(v.run("VectorQueryNode", "{}", R"({"query_vector": [0, 1], "top_k": 2})"),
            R"({"results": Array([Object({"id": String("a"), "metadata": Object({}), "score": Float(1.0)}), )"
            R"(Object({"id": String("c"), "metadata": Object({"kind": String("y")}), "score": Float(1.0)})])})");
}

// Twelve entries are stored because the cut at ten shows only with more than ten.
TEST(VectorNodes, TopKDefaultsToTen) {
  Vectors v;
  std::string vectors = R"({"vectors": [)";
  for (int i = 0; i < 12; ++i) {
    if (i) vectors += ',';
    vectors += R"({"id": "e)" + std::to_string(i) + R"(", "embedding": [1]})";
  }
  vectors += "]}";
  EXPECT_NE(v.run("VectorUpsertNode", "{}", vectors).find("Integer(12)"), std::string::npos);
  // The second input gives top_k as the Float 12.0, which counts as not given. Were it converted
  // to an integer, all twelve entries would come back.
  for (std::string_view inputs : {R"({"query_vector": [1]})", R"({"query_vector": [1], "top_k": 12.0})"}) {
    auto node = v.registry.create("VectorQueryNode", {});
    ASSERT_TRUE(node);
    core::ExecutionContext ctx;
    auto r = (*node)->execute(ctx, json_map(inputs));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("results")->array_unchecked().size(), 10u) << inputs;
  }
}

// The cases name no collection, so they all aim at the one that the query after the loop reads.
TEST(VectorNodes, ErrorsLeaveTheStoreUnchanged) {
  Vectors v;
  struct Case {
    std::string_view type, config, inputs, error;
  };
  // Two cases put a valid item before a bad one, which shows that a batch is checked as a whole
  // before anything is written. In the last case a string for ids and an array for filter both
  // count as absent, so the delete has nothing to go by.
  const Case cases[] = {
      {"VectorQueryNode", R"({"metric": "Manhattan"})", "{}",
       "invalid input 'metric': expected cosine, euclidean, or dot_product, got manhattan"},
      {"VectorUpsertNode", "{}", "{}", "missing required input: vectors"},
      {"VectorUpsertNode", "{}", R"({"vectors": {"id": "a"}})", "missing required input: vectors"},
      {"VectorUpsertNode", "{}", R"({"vectors": [{"id": "ok", "embedding": [1]}, 5]})",
       "invalid input 'vectors[]': expected object, got Integer(5)"},
      {"VectorUpsertNode", "{}", R"({"vectors": [{"id": 1, "embedding": [1]}]})",
       "invalid input 'vectors[].id': expected string, got missing or non-string"},
      {"VectorUpsertNode", "{}", R"({"vectors": [{"id": "a", "embedding": "1"}]})",
       "invalid input 'vectors[].embedding': expected array of floats, got missing or non-array"},
      {"VectorUpsertNode", "{}", R"({"vectors": [{"id": "a", "embedding": [1, "2"]}]})",
       R"(invalid input 'vectors[].embedding[1]': expected float, got String("2"))"},
      {"VectorUpsertNode", R"({"dimension": 3})",
       R"({"vectors": [{"id": "a", "embedding": [1, 2, 3]}, {"id": "b", "embedding": [1, 2, 3, 4]}]})",
       "invalid input 'vectors[].embedding': expected dimension 3, got dimension 4"},
      {"VectorQueryNode", "{}", R"({"query_vector": "x"})", "missing required input: query_vector"},
      {"VectorQueryNode", "{}", R"({"query_vector": [1, null]})",
       "invalid input 'query_vector[1]': expected float, got Null"},
      {"VectorDeleteNode", "{}", R"({"ids": "a", "filter": [1]})", "missing required input: ids or filter"},
  };
  for (const Case& c : cases) EXPECT_EQ(v.run(c.type, c.config, c.inputs), c.error) << c.inputs;
  // A leftover entry of any length would show here: -1 lifts the limit, and entries of another
  // length are still listed, with score 0.
  EXPECT_EQ(v.query("{}", R"({"query_vector": [1], "top_k": -1})"), "");
  // A dimension of another kind counts as absent.
  EXPECT_EQ(v.run("VectorUpsertNode", R"({"dimension": "3"})", R"({"vectors": [{"id": "a", "embedding": [1]}]})"),
            R"({"ids": Array([String("a")]), "upserted_count": Integer(1)})");
}

TEST(VectorNodes, DeleteByIdsOrFilter) {
  Vectors v;
  // Entry d has no metadata, so only an empty filter can match it.
  const std::string_view seed = R"({"vectors": [
      {"id": "a", "embedding": [1], "metadata": {"t": 1}}, {"id": "b", "embedding": [1], "metadata": {"t": 2}},
      {"id": "c", "embedding": [1], "metadata": {"t": 1}}, {"id": "d", "embedding": [1]}]})";
  ASSERT_NE(v.run("VectorUpsertNode", R"({"collection": "k"})", seed).find("Integer(4)"), std::string::npos);
  struct Case {
    std::string_view inputs, out, left;
  };
  // The cases run in order on a shrinking store. The third deletes the union of both criteria: b
  // by id, a and c by t = 1, three in total, with the non-string 7 skipped. The empty filter then
  // matches d, and once more finds nothing.
  const Case cases[] = {
      {R"({"ids": []})", R"({"deleted_count": Integer(0)})", "a b c d"},
      {R"({"ids": ["zz", 7]})", R"({"deleted_count": Integer(0)})", "a b c d"},
      {R"({"ids": ["b", 7], "filter": {"t": 1}})", R"({"deleted_count": Integer(3)})", "d"},
      {R"({"filter": {}})", R"({"deleted_count": Integer(1)})", ""},
      {R"({"filter": {}})", R"({"deleted_count": Integer(0)})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.run("VectorDeleteNode", R"({"collection": "k"})", c.inputs), c.out) << c.inputs;
    std::string left = v.query(R"({"collection": "k"})", R"({"query_vector": [1], "top_k": -1})");
    std::string ids;
    // Takes the one character before each colon, so the seed ids must stay one character long:
    // "a:1.000000 d:1.000000" becomes "a d " and loses its last space below.
    for (std::size_t i = 0; i < left.size(); ++i)
      if (left[i] == ':') ids += left[i - 1], ids += ' ';
    if (!ids.empty()) ids.pop_back();
    EXPECT_EQ(ids, c.left) << c.inputs;
  }
  // Deleting from a collection nobody wrote to counts zero and is no error.
  EXPECT_EQ(v.run("VectorDeleteNode", R"({"collection": "never"})", R"({"ids": ["a"]})"), R"({"deleted_count": Integer(0)})");
  // Another registry has a store of its own.
  ASSERT_NE(v.run("VectorUpsertNode", "{}", seed).find("Integer(4)"), std::string::npos);
  // The default collection of v has just been filled, so a store shared between registries would
  // show up in this query.
  Vectors other;
  EXPECT_EQ(other.query("{}", R"({"query_vector": [1]})"), "");
}

}  // namespace
}  // namespace rudivir::nodes::data
