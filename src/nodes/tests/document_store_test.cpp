// The document store node: filters with operators, updates, deletes and the pipeline.
#include <gtest/gtest.h>

#include <string>

#include "core/execution_context.h"
#include "core/node_registry.h"
#include "nodes/data/document_store.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using testing::json;
using testing::json_map;

// Keeps one registry for a whole test. Each run makes a new node from it with a fresh context, yet
// later runs find what earlier ones inserted, so the documents must outlive the node that stored
// them.
struct Docs {
  core::NodeRegistry registry;
  Docs() { register_document_store_node(registry); }
  std::expected<core::ValueMap, core::NodeError> run(std::string_view inputs) {
    auto node = registry.create("DocumentStoreNode", core::ValueMap());
    core::ExecutionContext ctx;
    return (*node)->execute(ctx, json_map(inputs));
  }
  // `result` without the generated ids, or the error message.
  std::string result(std::string_view inputs) {
    // Success and failure both become one string, so a test can compare either outcome with plain
    // text.
    auto r = run(inputs);
    if (!r) return r.error().message();
    // Edits a separate value before printing it. Generated ids are recognised by their length of
    // 36, so a $group key such as "a" stays in the text; a count is no array and prints as it is.
    core::Value v = *r->get("result");
    if (auto* list = v.as_array())
      for (auto& d : *list)
        if (auto* o = d.as_object(); o && o->get("_id") && o->get("_id")->as_str()->size() == 36) o->remove("_id");
    return v.debug();
  }
};

TEST(DocumentStore, FiltersUpdatesAndDeletes) {
  Docs docs;
  // The ages are an Integer, a Float and a String, and two documents lack a tag, which gives the
  // filters mixed types and absent fields to work on.
  for (std::string_view d : {R"({"name": "ann", "age": 30, "tag": "x"})", R"({"name": "bob", "age": 17.5})",
                             R"({"name": "cid", "age": "old", "_id": "mine"})"}) {
    auto r = docs.run(std::string(R"({"operation": "insert", "collection": "p", "document": )") + std::string(d) + "}");
    ASSERT_TRUE(r);
    // Holds for cid too, although that document brings its own _id: the generated id replaces
    // "mine", and the filter on "mine" below therefore finds nothing.
    EXPECT_EQ(r->get("document_id")->as_str()->size(), 36u);
    EXPECT_EQ(*r->get("count"), core::Value(1));
  }
  struct Case {
    std::string_view filter, names;
  };
  // Ordering works across Integer and Float (17.5 is below 30) but not between numbers and
  // strings, so "old" fails $gte 18. Plain equality is stricter: 30.0 does not match Integer 30.
  // $ne accepts documents without the field. A broken regex or an unknown operator matches nothing
  // instead of raising an error, even beside a condition that holds.
  const Case cases[] = {
      {"{}", "ann bob cid "},
      {R"({"age": {"$gte": 18}})", "ann "},
      {R"({"age": {"$lt": 30}})", "bob "},
      {R"({"age": {"$gt": "a"}})", "cid "},
      {R"({"age": 30.0})", ""},
      {R"({"tag": {"$ne": "x"}})", "bob cid "},
      {R"({"name": {"$in": ["bob", "cid"]}, "age": {"$eq": 17.5}})", "bob "},
      {R"j({"name": {"$regex": "^(a|c)"}})j", "ann cid "},
      {R"j({"name": {"$regex": "("}})j", ""},
      {R"({"name": {"$gt": "a", "bogus": 1}})", ""},
      {R"({"_id": "mine"})", ""},
  };
  for (const Case& c : cases) {
    auto r = docs.run(std::string(R"({"operation": "find", "collection": "p", "filter": )") + std::string(c.filter) + "}");
    ASSERT_TRUE(r) << c.filter;
    std::string names;
    // Names are joined in result order, so the comparison checks the order as well as the set.
    for (const auto& d : r->get("result")->array_unchecked()) names += std::string(*d.as_object()->get("name")->as_str()) + " ";
    EXPECT_EQ(names, c.names) << c.filter;
    EXPECT_EQ(*r->get("count"), core::Value(r->get("result")->array_unchecked().size()));
  }
  // The numeric ages 30 and 17.5 are below 100, so two documents change. $set is not an operator
  // here: it is stored as an ordinary field, which the next count filters on.
  EXPECT_EQ(*docs.run(R"({"operation": "update", "collection": "p", "filter": {"age": {"$lt": 100}}, "update": {"$set": 1, "seen": true}})")->get("count"),
            core::Value(2));
  EXPECT_EQ(docs.result(R"({"operation": "count", "collection": "p", "filter": {"seen": true, "$set": 1}})"), "Integer(2)");
  EXPECT_EQ(*docs.run(R"({"operation": "delete", "collection": "p", "filter": {"seen": true}})")->get("count"), core::Value(2));
  // The two updated documents are gone, and cid, whose text age never matched the update, remains.
  EXPECT_EQ(docs.result(R"({"operation": "find", "collection": "p"})"), R"(Array([Object({"age": String("old"), "name": String("cid")})]))");
  // A collection nobody wrote to counts as empty rather than as an error.
  EXPECT_EQ(docs.result(R"({"operation": "count", "collection": "none"})"), "Integer(0)");

  EXPECT_EQ(docs.result(R"({"collection": "p"})"), "missing required input: operation");
  EXPECT_EQ(docs.result(R"({"operation": "find"})"), "missing required input: collection");
  // A document of the wrong type is reported as missing, not as invalid.
  EXPECT_EQ(docs.result(R"({"operation": "insert", "collection": "p", "document": [1]})"), "missing required input: document");
  EXPECT_EQ(docs.result(R"({"operation": "update", "collection": "p", "filter": {}})"), "missing required input: update");
  EXPECT_EQ(docs.result(R"({"operation": "Find", "collection": "p"})"),
            "invalid input 'operation': expected insert, find, update, delete, count, or aggregate, got Find");
}

TEST(DocumentStore, Pipeline) {
  Docs docs;
  for (std::string_view d : {R"({"k": "b", "n": 2})", R"({"k": "a", "n": 1})", R"({"k": "b", "n": "x"})",
                             R"({"k": 5, "n": 3})", R"({"n": 0.5})"})
    ASSERT_TRUE(docs.run(std::string(R"({"operation": "insert", "collection": "c", "document": )") + std::string(d) + "}"));
  struct Case {
    std::string_view pipeline, out;
  };
  // Grouping puts the Integer key 5 and the absent key together under "null", hence its count of
  // 2. In sorting, the string "x" ranks above the numbers, so it leads the descending order. A
  // stage that is not an object is skipped, and a $limit given as text has no effect, so the
  // $count beside it still sees all five documents.
  const Case cases[] = {
      {R"([{"$group": {"_id": "$k"}}])",
       R"(Array([Object({"_id": String("a"), "count": Integer(1)}), Object({"_id": String("b"), "count": Integer(2)}), Object({"_id": String("null"), "count": Integer(2)})]))"},
      {R"([{"$match": {"k": "b"}}, {"$count": "total"}])", R"(Array([Object({"total": Integer(2)})]))"},
      {R"([{"$match": {"k": "zzz"}}, {"$count": "total"}])", R"(Array([Object({"total": Integer(0)})]))"},
      {R"([{"$sort": {"n": -1}}, {"$limit": 2}, "dropped"])",
       R"(Array([Object({"k": String("b"), "n": String("x")}), Object({"k": Integer(5), "n": Integer(3)})]))"},
      {R"([{"$sort": {"n": 1}}, {"$limit": 3}])",
       R"(Array([Object({"n": Float(0.5)}), Object({"k": String("a"), "n": Integer(1)}), Object({"k": String("b"), "n": Integer(2)})]))"},
      {R"([{"$limit": 0}])", "Array([])"},
      {R"([{"$limit": "2", "$count": "n"}])", R"(Array([Object({"n": Integer(5)})]))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(docs.result(std::string(R"({"operation": "aggregate", "collection": "c", "pipeline": )") + std::string(c.pipeline) + "}"),
              c.out) << c.pipeline;
}

}  // namespace
}  // namespace rudivir::nodes::data
