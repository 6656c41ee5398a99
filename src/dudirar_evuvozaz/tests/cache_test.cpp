#include <gtest/gtest.h>

#include <thread>

#include "dudirar_evuvozaz/cache/in_memory.h"
#include "dudirar_evuvozaz/schema_cache.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using K = FieldType::Kind;
using Outcome = SetIfVersionOutcome::Kind;

ModelDefinition model(std::string name, bool tenant) {
  auto m = *ModelDefinition::try_new(std::move(name), "t");
  return tenant ? std::move(m).multi_tenant() : std::move(m);
}

CacheKey key(std::string_view k, std::string_view model_name = "User") {
  return *CacheKey::for_model("db1", model(std::string(model_name), false), "read", k, std::nullopt);
}

TEST(CacheTest, KeysAndTenancy) {
  EXPECT_EQ(key("7").text(), "vuzuvozu:v3:db1:User:read:7");
  EXPECT_EQ(CacheKey::for_model("db1", model("User", false), "read", "7", "t1")->text(), "vuzuvozu:v3:db1:User:read:7");
  EXPECT_EQ(CacheKey::for_model("db1", model("Doc", true), "read", "7", "t1")->text(), "vuzuvozu:v3:db1:t1:Doc:read:7");
  auto refused = CacheKey::for_model("db1", model("Doc", true), "read", "7", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::TenantRequired);
}

TEST(CacheTest, VersionsAndConditionalWrites) {
  InMemoryCacheBackend cache(std::chrono::seconds(0), 100);
  EXPECT_EQ(*cache.set(key("a"), Value(1)), 1u);
  EXPECT_EQ(*cache.set(key("b"), Value(2)), 2u);
  auto got = *cache.get(key("a"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Value(1));
  EXPECT_EQ(got->second, 1u);

  auto conflict = *cache.set_if_version(key("a"), Value(9), std::nullopt);
  EXPECT_EQ(conflict.kind, Outcome::Conflict);
  EXPECT_EQ(conflict.version, 1u);
  auto stored = *cache.set_if_version(key("a"), Value(3), 1u);
  EXPECT_EQ(stored.kind, Outcome::Stored);
  auto again = *cache.set_if_version(key("a"), Value(4), 1u);
  EXPECT_EQ(again.kind, Outcome::Conflict);
  EXPECT_EQ(again.version, stored.version);
  EXPECT_EQ((*cache.get(key("a")))->first, Value(3));
  const auto before = *cache.set(key("probe"), Value(0));
  EXPECT_EQ(cache.set_if_version(key("absent"), Value(1), 5u)->kind, Outcome::NotFound);
  EXPECT_EQ(*cache.set(key("probe"), Value(0)), before + 2);  // the refused write still took a version
  EXPECT_EQ(cache.set_if_version(key("fresh"), Value(1), std::nullopt)->kind, Outcome::Stored);
  ASSERT_TRUE(cache.invalidate(key("nothing")));
}

TEST(CacheTest, ExpiryAndSweep) {
  InMemoryCacheBackend cache(std::chrono::seconds(1), 2);
  ASSERT_TRUE(cache.set(key("a"), Value(1)));
  ASSERT_TRUE(cache.set(key("b"), Value(2)));
  ASSERT_TRUE(cache.set(key("c"), Value(3)));  // both live: nothing is evicted
  EXPECT_EQ(cache.size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(*cache.get(key("a")));
  EXPECT_EQ(cache.size(), 2u);  // removed on access
  ASSERT_TRUE(cache.set(key("d"), Value(4)));  // the sweep removes the expired ones first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.set_if_version(key("d"), Value(5), 99u)->kind, Outcome::Conflict);
}

TEST(CacheTest, InvalidateModelMatchesTheKeyText) {
  InMemoryCacheBackend cache(std::chrono::seconds(0), 100);
  auto doc = model("Doc", true);
  ASSERT_TRUE(cache.set(*CacheKey::for_model("db1", doc, "read", "1", "t1"), Value(1)));
  ASSERT_TRUE(cache.set(*CacheKey::for_model("db1", doc, "read", "1", "t2"), Value(1)));
  ASSERT_TRUE(cache.set(key("1", "User"), Value(1)));
  ASSERT_TRUE(cache.set(*CacheKey::for_model("db1", model("Other", false), "Doc", "1", std::nullopt), Value(1)));
  EXPECT_EQ(*cache.invalidate_model("Doc", "t1"), 1u);
  // Without a tenant every key naming Doc between colons goes, whatever part it is.
  EXPECT_EQ(*cache.invalidate_model("Doc", std::nullopt), 2u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(SchemaCacheTest, InvalidateAndTtl) {
  SchemaCache cache;
  cache.store_tables({"a", "b"});
  cache.store_columns("a", Value(1));
  cache.store_columns("b", Value(2));
  cache.store_indexes("a", Value(3));
  cache.invalidate_table("a");
  EXPECT_FALSE(cache.tables());
  EXPECT_FALSE(cache.columns("a"));
  EXPECT_FALSE(cache.indexes("a"));
  EXPECT_EQ(*cache.columns("b"), Value(2));
  cache.invalidate_table("never");
  EXPECT_EQ(*cache.columns("b"), Value(2));

  auto zero = SchemaCache::with_ttl(std::chrono::nanoseconds(0));
  zero.store_tables({"a"});
  EXPECT_FALSE(zero.tables());
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
