#include "zelk/envelope_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zelk/engine.h"

namespace rudivir::zelk {
namespace {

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
  EXPECT_FALSE(cache.get("a", core::Timestamp{160, 501}));
  EXPECT_TRUE(cache.get("a", core::Timestamp{90, 0})) << "a clock set back does not expire entries";

  ASSERT_TRUE(cache.insert("b", marked(2), cache.generation(), t));
  ASSERT_TRUE(cache.insert("c", marked(3), cache.generation(), t));
  EXPECT_EQ(present(cache, {"a", "b", "c"}, t), (std::vector<std::string>{"b", "c"}));

  EnvelopeCache none(0, 60);
  EXPECT_FALSE(none.insert("a", marked(1), none.generation(), t));
}

RoleConfig role(std::string id) {
  RoleConfig r;
  r.id = id;
  r.name = id;
  return r;
}

// D1-R1 head, D1-R1-R2 worker; D2-R1 ops head, D2-R1-R2 clerk.
OrgDefinition org() {
  DepartmentConfig eng{"eng", "Engineering", "head", {}, {role("head"), role("worker")}, {}};
  DepartmentConfig ops{"ops", "Operations", "ops-head", {}, {role("ops-head"), role("clerk")}, {}};
  return OrgDefinition{"o", "Org", {eng, ops}};
}

RoleEnvelope envelope_for(std::string_view address, std::uint64_t version, std::vector<std::string> allowed) {
  RoleEnvelope r;
  r.role_address = *governance::Address::parse(address);
  r.version = version;
  r.envelope.dimensions.operational = qorv::OperationalConstraints{};
  r.envelope.dimensions.operational->allowed_operations = std::move(allowed);
  return r;
}

std::vector<std::string> allowed_of(const EffectiveEnvelopeSnapshot& s) {
  return s.envelope.dimensions.operational->allowed_operations;
}

TEST(EngineEnvelopeCache, ReadersFillAndWritesInvalidate) {
  auto engine = *ZelkGovernanceEngine::create(org());
  EnvelopeCache& cache = engine->envelope_cache();
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 1, {"read", "write"})));
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D2-R1", 1, {"read"})));

  // Failures and task-narrowed results are not cached.
  EXPECT_FALSE(engine->compute_envelope("D3-R1"));
  TaskEnvelope task;
  task.task_id = "t1";
  task.role_address = *governance::Address::parse("D1-R1-R2");
  task.expires_at = core::Timestamp{4000000000, 0};
  task.envelope.dimensions.operational = qorv::OperationalConstraints{};
  task.envelope.dimensions.operational->allowed_operations = {"read"};
  ASSERT_TRUE(engine->set_task_envelope(task));
  EXPECT_EQ(allowed_of(*engine->compute_envelope("D1-R1-R2", "t1")), std::vector<std::string>{"read"});
  EXPECT_EQ(cache.size(), 0u);

  auto first = engine->compute_envelope("D1-R1-R2");
  ASSERT_TRUE(first);
  ASSERT_TRUE(engine->compute_envelope("D2-R1-R2"));
  EXPECT_EQ(cache.size(), 2u);
  auto again = engine->compute_envelope("D1-R1-R2");
  EXPECT_EQ(again->version_hash, first->version_hash);
  EXPECT_EQ(again->envelope, first->envelope);

  // An ancestor's write reaches the cached descendant at once; the other
  // department keeps its entry.
  ASSERT_TRUE(engine->set_role_envelope(envelope_for("D1-R1", 2, {"read"})));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(allowed_of(*engine->compute_envelope("D1-R1-R2")), std::vector<std::string>{"read"});

  ASSERT_TRUE(engine->set_task_envelope(task));
  EXPECT_FALSE(cache.get("D1-R1-R2", engine->now()));
  EXPECT_TRUE(cache.get("D2-R1-R2", engine->now()));

  ASSERT_TRUE(engine->compute_envelope("D1-R1-R2"));
  ASSERT_TRUE(engine->delete_task_envelope("t1"));
  EXPECT_EQ(cache.size(), 0u);

  // A held or blocked verdict drops the role's entry.
  ASSERT_TRUE(engine->compute_envelope("D2-R1-R2"));
  auto verdict = engine->verify_action("D2-R1-R2", "delete", {});
  ASSERT_TRUE(verdict);
  EXPECT_GE(verdict->zone, GradientZone::Held);
  EXPECT_FALSE(cache.get("D2-R1-R2", engine->now()));
}

// Writers change an ancestor's envelope while readers keep computing (and so
// filling) its descendant. Right after each write the writer must see its own
// version: a reader that stored what it had read before the write would
// leave the old envelope cached.
TEST(EngineEnvelopeCache, ConcurrentReadersNeverCacheAnOverwrittenEnvelope) {
  auto engine = *ZelkGovernanceEngine::create(org());
  const std::vector<std::pair<std::string, std::string>> subtrees{{"D1-R1", "D1-R1-R2"}, {"D2-R1", "D2-R1-R2"}};
  for (const auto& [head, _] : subtrees) ASSERT_TRUE(engine->set_role_envelope(envelope_for(head, 1, {"read"})));

  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        (void)engine->compute_envelope(subtrees[(i + r) % subtrees.size()].second);
    });
  std::vector<std::thread> writers;
  for (const auto& [head, leaf] : subtrees)
    writers.emplace_back([&, head, leaf] {
      for (std::uint64_t v = 2; v < 1500; ++v) {
        auto written = envelope_for(head, v, {"read"});
        if (!engine->set_role_envelope(written)) {
          ++stale;
          return;
        }
        auto seen = engine->compute_envelope(leaf);
        if (!seen || seen->version_hash != envelope_chain_version_hash(std::span(&written, 1))) ++stale;
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace rudivir::zelk
