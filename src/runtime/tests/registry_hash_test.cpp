/*
 * Checks how workflow definitions are fingerprinted and how their versions are ordered. A
 * definition's hash is the 64-bit FNV-1a of its JSON text, written as 16 hex digits. list_versions
 * picks the entries of one name from a map or a list of pairs, sorts them by compare_versions and
 * attaches that hash to each.
 */
#include "runtime/registry_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

namespace rudivir::runtime {
namespace {

// Definitions made here differ just in their node ids and the order of them. The version set
// inside is fixed and separate from the registry version, which is part of the map key.
core::WorkflowDefinition definition(std::vector<std::string> node_ids) {
  core::WorkflowDefinition d;
  d.version = "1.0";
  for (auto& id : node_ids) d.nodes.push_back({"NoOpNode", std::move(id), {}});
  return d;
}

TEST(RegistryHashTest, FnvVectorsAndPadding) {
  // Published FNV-1a 64 vectors; the empty text is the offset basis.
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
  // Leading zeros are kept: some input hashes below 2^60.
  bool found_small = false;
  // About one hash in sixteen starts with a zero digit, so the loop normally stops after a few
  // numbers.
  for (int i = 0; i < 100000 && !found_small; ++i) {
    const std::string h = fnv1a64_hex(std::to_string(i));
    ASSERT_EQ(h.size(), 16u);
    found_small = h.front() == '0';
  }
  EXPECT_TRUE(found_small);
}

TEST(RegistryHashTest, HashIsOverTheJsonTextAndStable) {
  const auto d = definition({"a", "b"});
  EXPECT_EQ(registry_workflow_hash(d), fnv1a64_hex(d.to_json()));
  EXPECT_EQ(registry_workflow_hash(d), registry_workflow_hash(definition({"a", "b"})));
  // Node order is part of the text, so it changes the hash.
  EXPECT_NE(registry_workflow_hash(d), registry_workflow_hash(definition({"b", "a"})));
  // Pinned: stored registries look definitions up by this text.
  EXPECT_EQ(registry_workflow_hash(core::WorkflowDefinition{}),
            fnv1a64_hex(core::WorkflowDefinition{}.to_json()));
}

TEST(RegistryHashTest, CompareVersions) {
  // Parts compare as numbers, so 9 comes before 10, where plain text order would put "1.10" first.
  EXPECT_TRUE(compare_versions("1.9", "1.10"));
  EXPECT_FALSE(compare_versions("1.10", "1.9"));
  // When one version is the beginning of the other, the shorter one is less.
  EXPECT_TRUE(compare_versions("1.0", "1.0.0"));
  // Neither "1.x" nor "1.0" is less than the other, so a part that is not a number ties with 0
  // here.
  EXPECT_FALSE(compare_versions("1.x", "1.0"));
  EXPECT_FALSE(compare_versions("1.0", "1.x"));
}

TEST(RegistryHashTest, ListVersionsSortsNumericallyAndStably) {
  using Key = std::pair<std::string, std::string>;
  // The map itself orders its keys as text, with "1.10.0" before "1.9.0", so the numeric order
  // expected below must come from the sort.
  std::map<Key, core::WorkflowDefinition> map;
  map[{"flow", "1.10.0"}] = definition({"x"});
  map[{"flow", "1.0.0"}] = definition({"y"});
  map[{"flow", "1.9.0"}] = definition({"z"});
  map[{"other", "5"}] = definition({"o"});
  map[{"pair", "2.0"}] = definition({"p"});
  map[{"pair", "2"}] = definition({"q"});

  auto versions = list_versions(map, "flow");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].version, "1.0.0");
  EXPECT_EQ(versions[1].version, "1.9.0");
  EXPECT_EQ(versions[2].version, "1.10.0");  // the latest
  EXPECT_EQ(versions[2].workflow_hash, registry_workflow_hash(definition({"x"})));
  EXPECT_EQ(versions[2].name, "flow");
  EXPECT_TRUE(versions[2].registered_at.empty());

  auto pair = list_versions(map, "pair");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].version, "2");
  EXPECT_EQ(pair[1].version, "2.0");

  EXPECT_TRUE(list_versions(map, "missing").empty());

  // Equal versions keep the map's order; pointer values work too.
  std::vector<std::pair<Key, std::shared_ptr<const core::WorkflowDefinition>>> entries{
      {{"f", "1.x"}, std::make_shared<core::WorkflowDefinition>(definition({"first"}))},
      {{"f", "0.5"}, std::make_shared<core::WorkflowDefinition>(definition({"early"}))},
      {{"f", "1.0"}, std::make_shared<core::WorkflowDefinition>(definition({"second"}))},
  };
  // "0.5" moves to the front, while "1.x" and "1.0" tie and stay as listed. Sorting ties by text
  // would swap them.
  auto equal = list_versions(entries, "f");
  ASSERT_EQ(equal.size(), 3u);
  EXPECT_EQ(equal[0].version, "0.5");
  EXPECT_EQ(equal[1].version, "1.x");
  EXPECT_EQ(equal[2].version, "1.0");
}

}  // namespace
}  // namespace rudivir::runtime
