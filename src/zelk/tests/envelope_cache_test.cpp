/*
 * Tests which keys each kind of cache invalidation removes, when an insert is refused, and how
 * entries expire or make room. An insert carries the generation its caller read earlier, and one
 * read before an invalidation is no longer accepted. Times are passed in as fixed values, so
 * expiry is tested without waiting.
 */
#include "zelk/envelope_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::zelk {
namespace {

// The first hash byte is a tag that tells which of several inserted values a later get returned.
EffectiveEnvelopeSnapshot marked(std::uint8_t mark) {
  EffectiveEnvelopeSnapshot s;
  s.version_hash[0] = mark;
  return s;
}

std::vector<std::string> present(const EnvelopeCache& cache, const std::vector<std::string>& keys,
                                 core::Timestamp now) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (cache.get(k, now)) out.push_back(k);
  return out;
}

TEST(EnvelopeCache, InvalidationScopes) {
  // D1-R1 is a string prefix of the next two keys but not of D2-R1, so exact, prefix and full
  // removal leave different sets.
  const std::vector<std::string> keys{"D1-R1", "D1-R1-T1-R1", "D1-R10", "D2-R1"};
  const core::Timestamp t{100, 0};
  struct Case {
    const char* name;
    void (*invalidate)(EnvelopeCache&);
    std::vector<std::string> left;
  };
  const std::vector<Case> cases{
      {"role", [](EnvelopeCache& c) { c.invalidate_role("D1-R1"); }, {"D1-R1-T1-R1", "D1-R10", "D2-R1"}},
      // A byte prefix: D1-R10 goes too.
      {"subtree", [](EnvelopeCache& c) { c.invalidate_subtree("D1-R1"); }, {"D2-R1"}},
      {"subtree of a leaf", [](EnvelopeCache& c) { c.invalidate_subtree("D1-R1-T1-R1"); },
       {"D1-R1", "D1-R10", "D2-R1"}},
      {"absent role", [](EnvelopeCache& c) { c.invalidate_role("D3-R1"); }, keys},
      {"all", [](EnvelopeCache& c) { c.invalidate_all(); }, {}},
  };
  for (const auto& tc : cases) {
    EnvelopeCache cache;
    for (const auto& k : keys) ASSERT_TRUE(cache.insert(k, marked(1), cache.generation(), t));
    tc.invalidate(cache);
    EXPECT_EQ(present(cache, keys, t), tc.left) << tc.name;
    EXPECT_EQ(cache.size(), tc.left.size()) << tc.name;
    // The cache stays usable after the removal.
    ASSERT_TRUE(cache.insert("D1-R1", marked(2), cache.generation(), t)) << tc.name;
    // Tag 2 proves the new value is read even in cases where the old D1-R1 survived.
    EXPECT_EQ(cache.get("D1-R1", t)->version_hash[0], 2) << tc.name;
  }
}

TEST(EnvelopeCache, RefusesValuesComputedBeforeTheLatestInvalidation) {
  EnvelopeCache cache;
  const core::Timestamp t{100, 0};
  const auto before = cache.generation();
  cache.invalidate_role("D9-R9");  // any invalidation, even of another key
  EXPECT_FALSE(cache.insert("D1-R1", marked(1), before, t));
  EXPECT_FALSE(cache.get("D1-R1", t));
  EXPECT_TRUE(cache.insert("D1-R1", marked(2), cache.generation(), t));
  // Replacing a key keeps one entry.
  EXPECT_TRUE(cache.insert("D1-R1", marked(3), cache.generation(), t));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("D1-R1", t)->version_hash[0], 3);
}

TEST(EnvelopeCache, EntriesExpireAndTheOldestMakesRoom) {
  EnvelopeCache cache(2, 60);
  const core::Timestamp t{100, 500};
  ASSERT_TRUE(cache.insert("a", marked(1), cache.generation(), t));
  EXPECT_TRUE(cache.get("a", core::Timestamp{160, 500}));
  // The age limit is inclusive: 60 seconds exactly still hits, one nanosecond more misses.
  EXPECT_FALSE(cache.get("a", core::Timestamp{160, 501}));
  // The miss above did not erase the entry, or this lookup would fail too.
  EXPECT_TRUE(cache.get("a", core::Timestamp{90, 0})) << "a clock set back does not expire entries";

  ASSERT_TRUE(cache.insert("b", marked(2), cache.generation(), t));
  ASSERT_TRUE(cache.insert("c", marked(3), cache.generation(), t));
  // Here a goes although it was read and b never was, so insertion order decides, not last use.
  EXPECT_EQ(present(cache, {"a", "b", "c"}, t), (std::vector<std::string>{"b", "c"}));

  EnvelopeCache none(0, 60);
  EXPECT_FALSE(none.insert("a", marked(1), none.generation(), t));
}

}  // namespace
}  // namespace rudivir::zelk
