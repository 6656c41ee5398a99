// The cache nodes over the process-wide store. Each test uses keys of its own prefix,
// except the star pattern, which is run last on purpose inside its own test.
#include <gtest/gtest.h>

#include <string>

#include "core/execution_context.h"
#include "nodes/data/cache_nodes.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::json_map;

template <class NodeT>
std::expected<ValueMap, NodeError> run(std::string_view config, std::string_view inputs) {
  auto node = NodeT::create(json_map(config));
  EXPECT_TRUE(node);
  core::ExecutionContext ctx;
  return (*node)->execute(ctx, json_map(inputs));
}

std::string get(std::string_view key) {
  auto r = run<CacheGetNode>("{}", std::string(R"({"key": ")") + std::string(key) + "\"}");
  return r ? r->debug() : r.error().message();
}

TEST(CacheNodes, SetGetAndExpiry) {
  ASSERT_TRUE(run<CacheSetNode>("{}", R"({"key": "t1:a", "value": [1, {"b": null}]})"));
  EXPECT_EQ(get("t1:a"), ValueMap({{"hit", Value(true)}, {"value", Value(core::ValueArray{Value(1), Value(json_map(R"({"b": null})"))})}}).debug());
  // Null is a value like any other.
  ASSERT_TRUE(run<CacheSetNode>("{}", R"({"key": "t1:n", "value": null})"));
  EXPECT_EQ(get("t1:n"), R"({"hit": Bool(true), "value": Null})");
  EXPECT_EQ(get("t1:none"), R"({"hit": Bool(false), "value": Null})");

  struct Case {
    std::string_view config, inputs;
    bool hit;
  };
  const Case cases[] = {
      {"{}", R"({"key": "t1:e", "value": 1, "ttl_secs": 0})", false},               // expired at once
      {"{}", R"({"key": "t1:e", "value": 1, "ttl_secs": -5})", true},               // no expiry
      {R"({"default_ttl_secs": 0})", R"({"key": "t1:e", "value": 1, "ttl_secs": -5})", false},  // the default applies
      {R"({"default_ttl_secs": 0})", R"({"key": "t1:e", "value": 1, "ttl_secs": 60})", true},
      {"{}", R"({"key": "t1:e", "value": 1, "ttl_secs": 9223372036854775807})", true},  // too far: never
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run<CacheSetNode>("{}", R"({"key": "t1:e", "value": 0, "ttl_secs": 0})"));
    ASSERT_TRUE(run<CacheSetNode>(c.config, c.inputs));
    EXPECT_EQ(get("t1:e").starts_with(R"({"hit": Bool(true))"), c.hit) << c.config << c.inputs;
  }
  // A set without TTL drops the TTL of the entry it replaces.
  ASSERT_TRUE(run<CacheSetNode>("{}", R"({"key": "t1:r", "value": 1, "ttl_secs": 0})"));
  ASSERT_TRUE(run<CacheSetNode>("{}", R"({"key": "t1:r", "value": 2})"));
  EXPECT_EQ(get("t1:r"), R"({"hit": Bool(true), "value": Integer(2)})");

  EXPECT_EQ(run<CacheSetNode>("{}", R"({"key": 1, "value": 1})").error().message(), "missing required input: key");
  EXPECT_EQ(run<CacheSetNode>("{}", R"({"key": "k"})").error().message(), "missing required input: value");
  EXPECT_EQ(run<CacheGetNode>("{}", "{}").error().message(), "missing required input: key");
}

TEST(CacheNodes, InvalidateByKeyAndPrefix) {
  for (const char* key : {"user:1", "user:2", "users:1", "USER:1", "user:", "us*r:1"})
    ASSERT_TRUE(run<CacheSetNode>("{}", std::string(R"({"key": ")") + key + R"(", "value": 1, "ttl_secs": 0})"));
  struct Case {
    std::string_view inputs;
    std::int64_t removed;
  };
  const Case cases[] = {
      {R"({"pattern": "us*r*"})", 1},            // only the last star is special
      {R"({"pattern": "user:"})", 1},            // exact key, expired entries included
      {R"({"key": "user:1", "pattern": "user:*"})", 2},  // user:1 counted once, then user:2
      {R"({"pattern": "user:*"})", 0},
      {R"({"key": "USER:1"})", 1},
  };
  for (const Case& c : cases) {
    auto r = run<CacheInvalidateNode>("{}", c.inputs);
    ASSERT_TRUE(r) << c.inputs;
    EXPECT_EQ(*r->get("removed_count"), Value(c.removed)) << c.inputs;
  }
  EXPECT_EQ(CacheStore::global().keys_with_prefix("users:").size(), 1u);
  EXPECT_EQ(run<CacheInvalidateNode>("{}", R"({"key": 1, "pattern": 2})").error().message(),
            "node execution failed: at least one of 'key' or 'pattern' must be provided");
}

}  // namespace
}  // namespace rudivir::nodes::data
