/*
 * Records data items and their sources through DataLineageNode, then walks the links up to
 * ancestors or down to descendants. The records sit in a store shared by all node instances, so
 * one run can read what another wrote, and the fixture's unique prefix keeps the tests' graphs
 * apart. Some tests also look into the store directly, to see how inputs were saved or that a
 * refused run added nothing. Walks must end on cycles and pass over ids that have no record.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

constexpr std::string_view kType = "DataLineageNode";

// A missing key and a non-array both give an empty list. An item that is not text becomes a
// marker, so it fails a comparison instead of vanishing.
std::vector<std::string> texts(const core::ValueMap& out, std::string_view key) {
  std::vector<std::string> items;
  const core::Value* list = out.get(key);
  if (list == nullptr || !list->is_array()) return items;
  for (const core::Value& item : list->array_unchecked()) items.emplace_back(item.as_str().value_or("<not text>"));
  return items;
}

// Used on descendants when several are expected, so that the test does not depend on their order.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

class Lineage : public ::testing::Test {
 protected:
  std::string id(std::string_view name) const { return prefix_ + std::string(name); }

  // Takes bare names and prefixes both data_id and the sources. source_ids and transform_type are
  // sent for every operation, even those that have no need of them. A failed run is reported here
  // and gives an empty map, which the concurrent test counts as a failure.
  core::ValueMap run(std::string_view operation, std::string_view data_id, std::vector<std::string> sources = {},
                     std::string_view transform = "map") const {
    core::ValueMap inputs;
    inputs.insert("operation", core::Value(operation));
    inputs.insert("data_id", core::Value(id(data_id)));
    core::ValueArray list;
    for (const std::string& source : sources) list.emplace_back(id(source));
    inputs.insert("source_ids", core::Value(std::move(list)));
    inputs.insert("transform_type", core::Value(transform));
    auto out = run_node(kType, core::ValueMap(), std::move(inputs));
    EXPECT_TRUE(out) << operation << " " << data_id << ": " << (out ? "" : out.error());
    return out ? std::move(*out) : core::ValueMap();
  }

  std::vector<std::string> ids(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> out;
    for (std::string_view name : names) out.push_back(id(name));
    return out;
  }

  const std::string prefix_ = unique_prefix();
};

TEST_F(Lineage, ChainAncestryAndImpact) {
  run("record_source", "a");
  run("record_transform", "b", {"a"}, "filter");
  run("record_transform", "c", {"b"}, "join");

  core::ValueMap up = run("get_lineage", "c");
  EXPECT_EQ(up.size(), 4u);
  EXPECT_EQ(*up.get("lineage_id"), core::Value(id("c")));
  // Ancestors come nearest first and leave out the starting item, whereas transform_chain below
  // begins with it and so has three links.
  EXPECT_EQ(texts(up, "ancestry"), ids({"b", "a"}));
  EXPECT_TRUE(texts(up, "descendants").empty());
  const core::ValueArray& chain = up.get("transform_chain")->array_unchecked();
  ASSERT_EQ(chain.size(), 3u);
  std::vector<std::string> chain_ids;
  for (const core::Value& link : chain) chain_ids.emplace_back(link.as_object()->get("data_id")->as_str().value_or(""));
  EXPECT_EQ(chain_ids, ids({"c", "b", "a"}));
  EXPECT_EQ(*chain[0].as_object()->get("transform_type"), core::Value("join"));
  // run() sent "map" for this record too, but record_source stores its type as "source".
  EXPECT_EQ(*chain[2].as_object()->get("transform_type"), core::Value("source"));
  EXPECT_TRUE(chain[2].as_object()->get("source_ids")->array_unchecked().empty());

  core::ValueMap down = run("get_impact", "a");
  EXPECT_EQ(sorted(texts(down, "descendants")), ids({"b", "c"}));
  EXPECT_TRUE(texts(down, "ancestry").empty());
  EXPECT_TRUE(down.get("transform_chain")->array_unchecked().empty());
}

TEST_F(Lineage, CyclesSelfLoopsAndMissingSourcesEnd) {
  run("record_transform", "a", {"b"});
  run("record_transform", "b", {"a"});
  core::ValueMap up = run("get_lineage", "a");
  // The walk goes from a to b and back to a, where it stops. The starting item is not reported as
  // its own ancestor, and the chain holds a and b once each.
  EXPECT_EQ(texts(up, "ancestry"), ids({"b"}));
  EXPECT_EQ(up.get("transform_chain")->array_unchecked().size(), 2u);
  EXPECT_EQ(texts(run("get_impact", "a"), "descendants"), ids({"b"}));

  // Neither source may be reported: "self" is the starting item and "ghost" was never recorded.
  run("record_transform", "self", {"self", "ghost"});
  EXPECT_TRUE(texts(run("get_lineage", "self"), "ancestry").empty());
  EXPECT_TRUE(texts(run("get_impact", "self"), "descendants").empty());

  run("record_source", "p");
  run("record_transform", "q", {"p", "x"});
  // "x" has no record and is left out, without hiding its recorded neighbour "p".
  EXPECT_EQ(texts(run("get_lineage", "q"), "ancestry"), ids({"p"}));
}

TEST_F(Lineage, RecordsReplaceWholeAndAreSharedByInstances) {
  run("record_source", "s");
  run("record_source", "t");
  run("record_transform", "d", {"s"});
  // The second record replaces the first, so the ancestry is just "t" and not a merge of both
  // source lists.
  run("record_transform", "d", {"t"});
  EXPECT_EQ(texts(run("get_lineage", "d"), "ancestry"), ids({"t"}));
  run("record_source", "d");
  core::ValueMap up = run("get_lineage", "d");
  EXPECT_TRUE(texts(up, "ancestry").empty());
  EXPECT_EQ(*up.get("transform_chain")->array_unchecked()[0].as_object()->get("transform_type"), core::Value("source"));

  bool found = enterprise::lineage_store().find_shared(id("d"), [](const std::string&, const enterprise::LineageRecord& r) {
    EXPECT_GT(r.recorded_at, 1'700'000'000u);
  });
  // The expectation in the callback runs only if the record is found, so the return value must be
  // checked as well.
  EXPECT_TRUE(found);
}

TEST_F(Lineage, InputsAreReadLeniently) {
  core::ValueMap out =
      ok(kType, R"({"operation": "record_transform", "data_id": ")" + id("m") + R"(", "source_ids": ["a", 2]})");
  bool found = enterprise::lineage_store().find_shared(id("m"), [](const std::string&, const enterprise::LineageRecord& r) {
    // The number 2 is dropped from the sources and the text item is kept. An absent transform_type
    // is stored as "unknown" and absent metadata as null.
    EXPECT_EQ(r.source_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(r.transform_type, "unknown");
    EXPECT_TRUE(r.metadata.is_null());
  });
  EXPECT_TRUE(found);

  // A data_id that is not text is replaced by a fresh 36-character identifier, which matches no
  // record and so gives an empty lineage.
  core::ValueMap fresh = ok(kType, R"({"operation": "get_lineage", "data_id": 7})");
  EXPECT_EQ(fresh.get("lineage_id")->as_str().value_or("").size(), 36u);
  EXPECT_TRUE(texts(fresh, "ancestry").empty());
  EXPECT_TRUE(fresh.get("transform_chain")->array_unchecked().empty());
  ok(kType, R"({"operation": "get_impact"})", R"({"anything": true, "retries": 3})");
}

TEST_F(Lineage, RefusedRunsChangeNothing) {
  // This is the size of the whole shared store, so the comparison at the end needs the tests to
  // run one after another.
  std::size_t before = enterprise::lineage_store().size();
  const std::string expected = "invalid input 'source_ids': expected non-empty array of source IDs, got empty array";
  // Both numbers are filtered out before the emptiness check, so this input gets the same message
  // as one with no source_ids at all.
  EXPECT_EQ(err(kType, R"({"operation": "record_transform", "data_id": "z", "source_ids": [1, 2]})"), expected);
  EXPECT_EQ(err(kType, R"({"operation": "record_transform", "data_id": "z"})"), expected);
  EXPECT_EQ(err(kType, R"({"data_id": "z"})"), "missing required input: operation");
  EXPECT_EQ(err(kType, R"({"operation": 3})"), "missing required input: operation");
  EXPECT_EQ(err(kType, R"({"operation": "Get_lineage"})"),
            "invalid input 'operation': expected record_transform, record_source, get_lineage, or get_impact, got "
            "Get_lineage");
  EXPECT_EQ(enterprise::lineage_store().size(), before);
}

TEST_F(Lineage, ConcurrentRecordsAndWalks) {
  // These must be constant expressions: the std::size_t{...} conversions below would otherwise be
  // narrowing and fail to compile.
  constexpr int kThreads = 8;
  constexpr int kRecords = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own chain of 50 items, and all eight chains start from "root",
      // which is used as a source but never recorded.
      std::string last = "root";
      for (int i = 0; i < kRecords; ++i) {
        std::string name = fmt::format("t{}-{}", t, i);
        core::ValueMap a = run("record_transform", name, {last});
        core::ValueMap b = run("get_lineage", name);
        core::ValueMap c = run("get_impact", "root");
        if (a.empty() || b.empty() || c.empty()) ++failures;
        last = name;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // All 8 * 50 = 400 items descend from "root", so an impact walk works from an id that has no
  // record itself.
  EXPECT_EQ(texts(run("get_impact", "root"), "descendants").size(), std::size_t{kThreads * kRecords});
  // The ancestors are t3-48 down to t3-0, which makes 49; "root" is missing because it has no
  // record.
  EXPECT_EQ(texts(run("get_lineage", "t3-49"), "ancestry").size(), std::size_t{kRecords - 1});
}

}  // namespace
}  // namespace rudivir::nodes::testing
