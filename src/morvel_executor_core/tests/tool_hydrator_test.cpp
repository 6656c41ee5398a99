/*
 * Checks the keyword ranking and the eviction order of the tool hydrator against small registries.
 * The tools have no handler, since they are only indexed and listed, never called.
 */
#include "morvel_executor_core/tool_hydrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rudivir::morvel_executor_core {
namespace {

morvel::ToolRegistry registry_of(const std::vector<std::pair<std::string, std::string>>& tools) {
  morvel::ToolRegistry registry;
  for (const auto& [name, description] : tools) {
    registry.insert(std::make_shared<morvel::ToolDef>(morvel::ToolDef{name, description, {}, {}}));
  }
  return registry;
}

// Keeps the order of the hits, so a comparison also checks the ranking.
std::vector<std::string> names(const std::vector<ToolSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.name);
  return out;
}

TEST(ToolHydratorTest, RanksByTfIdfAndSkipsUnrelatedTools) {
  auto registry = registry_of({{"db_query", "Run a database query"},
                               {"db_schema", "Describe the database schema and its tables"},
                               {"read_file", "Read a file from disk"},
                               {"send_mail", "Send an email message"}});
  TfIdfToolHydrator hydrator(registry, {});
  auto hits = hydrator.search("Database QUERY", 10);
  // db_query has six terms, "query" twice and "database" once, and scores about 0.89. db_schema
  // matches only "database", one of nine terms, and scores about 0.17.
  ASSERT_EQ(names(hits), (std::vector<std::string>{"db_query", "db_schema"}));
  EXPECT_GT(hits[0].relevance, hits[1].relevance);
  EXPECT_EQ(hits[0].description, "Run a database query");
  EXPECT_EQ(hydrator.search("database", 1).size(), 1u);
  EXPECT_TRUE(hydrator.search("weather", 10).empty());
  EXPECT_TRUE(hydrator.search("", 10).empty());
}

TEST(ToolHydratorTest, HydratedToolsAreEvictedOldestFirst) {
  auto registry = registry_of({{"a", "first"}, {"b", "second"}, {"c", "third"}, {"keep", "always there"}});
  ToolHydratorSettings settings;
  // The unregistered name must be neither counted nor offered.
  settings.always_active = {"keep", "not-registered"};
  settings.max_hydrated = 2;
  TfIdfToolHydrator hydrator(registry, settings);
  EXPECT_EQ(hydrator.total_tool_count(), 5u);   // four tools and the meta-tool
  EXPECT_EQ(hydrator.active_tool_count(), 2u);  // the meta-tool and "keep"
  // "unknown" and "keep" are skipped, so "a" and "b" fill both slots: 2 + 2 = 4 active tools.
  hydrator.hydrate({"a", "b", "unknown", "keep"});
  EXPECT_EQ(hydrator.active_tool_count(), 4u);
  hydrator.hydrate({"c"});  // "a" goes
  std::vector<std::string> offered;
  for (const auto& def : hydrator.active_tool_definitions()) offered.push_back(def.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"search_tools", "keep", "b", "c"}));
  // The queue goes from b, c to c, b, so "a" then pushes out "c". Without the move to the back,
  // "b" would have been evicted.
  hydrator.hydrate({"b"});  // hydrated again: now the newest
  hydrator.hydrate({"a"});  // "c" goes
  offered.clear();
  for (const auto& def : hydrator.active_tool_definitions()) offered.push_back(def.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"search_tools", "keep", "b", "a"}));
  hydrator.dehydrate();
  EXPECT_EQ(hydrator.active_tool_count(), 2u);
  // Only the description of "c" contains "third", so one tool joins the two that are always
  // active.
  EXPECT_EQ(hydrator.search_and_activate("third", 5), std::vector<std::string>{"c"});
  EXPECT_EQ(hydrator.active_tool_count(), 3u);
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
