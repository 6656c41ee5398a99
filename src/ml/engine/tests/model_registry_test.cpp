/*
 * Checks the parsing of stage names, the table of allowed stage moves, and a registry held in
 * memory that numbers versions separately for each model name. The registry tests run calls in a
 * deliberate sequence, because the expected numbers and stages depend on what was registered,
 * moved or deleted before. Errors are mostly compared as full text, so a change of wording in the
 * registry shows up here.
 */
#include "ml/engine/model_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ml/engine/in_memory_registry.h"

namespace rudivir::ml {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The byte argument becomes the first of three model bytes, so artifacts can be told apart:
// artifact("Ridge", 7) holds 7, 2, 3. The version set here belongs to the artifact and is separate
// from the number the registry hands out.
ModelArtifact artifact(std::string name, std::uint8_t byte = 1) {
  ModelArtifact a;
  a.algorithm_name = std::move(name);
  a.version = 1;
  a.metadata.n_samples = 10;
  a.metadata.n_features = 3;
  a.model_bytes = {byte, 2, 3};
  return a;
}

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST(ModelStageText, ParsesCaseInsensitivelyWithoutTrimming) {
  // An empty optional means the text must be refused. "PROD" and "Dev" show that short forms
  // count, "archive" that a near miss does not, and the last rows that a leading space or trailing
  // newline spoils a match.
  const std::pair<std::string_view, std::optional<ModelStage>> cases[] = {
      {"PROD", ModelStage::Production},   {"Dev", ModelStage::Development},
      {"ARCHIVED", ModelStage::Archived}, {"staging", ModelStage::Staging},
      {"Production", ModelStage::Production}, {"DEVELOPMENT", ModelStage::Development},
      {"archive", std::nullopt},          {" staging", std::nullopt},
      {"", std::nullopt},                 {"staging\n", std::nullopt},
  };
  for (const auto& [text, stage] : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(text);
    auto parsed = parse_model_stage(text);
    if (stage) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *stage);
    } else {
      ASSERT_FALSE(parsed);
      // The message lists the accepted names and does not repeat the rejected text, so one string
      // fits every refused row.
      EXPECT_EQ(parsed.error().to_string(),
                "invalid input: unknown model stage: expected development|staging|production|archived");
    }
  }
}

TEST(ModelStageText, TransitionTable) {
  using S = ModelStage;
  struct Case {
    S from, to;
    std::string_view refusal;  // empty: allowed
  };
  // A refusal spells out the valid targets, so these rows also fix the contents and order of that
  // list. Staying in the same stage is refused, Development reaches Production only by way of
  // Staging, and Archived has no way out.
  const Case cases[] = {
      {S::Development, S::Staging, ""},
      {S::Development, S::Archived, ""},
      {S::Development, S::Production,
       R"(invalid stage transition: Development -> Production (valid: ["Staging", "Archived"]))"},
      {S::Development, S::Development,
       R"(invalid stage transition: Development -> Development (valid: ["Staging", "Archived"]))"},
      {S::Staging, S::Development, ""},
      {S::Staging, S::Production, ""},
      {S::Staging, S::Staging,
       R"(invalid stage transition: Staging -> Staging (valid: ["Production", "Development", "Archived"]))"},
      {S::Production, S::Staging, ""},
      {S::Production, S::Development,
       R"(invalid stage transition: Production -> Development (valid: ["Staging", "Archived"]))"},
      {S::Archived, S::Staging, "invalid stage transition: Archived -> Staging (valid: [])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stage_name(c.from)) + "->" + std::string(stage_name(c.to)));
    // The sense is the reverse of the registry calls: a value here means the move was refused, and
    // an empty result means it is allowed.
    auto refused = check_stage_transition(c.from, c.to);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused);
    } else {
      ASSERT_TRUE(refused);
      // message() is the bare text. The same refusal coming from set_stage() and printed with
      // to_string() has "invalid input: " in front.
      EXPECT_EQ(refused->message(), c.refusal);
    }
  }
}

// GoogleTest builds a new fixture object for each test, so numbering starts at 1 again and no test
// sees another's models.
class InMemoryRegistryTest : public ::testing::Test {
 protected:
  ModelRegistry registry;
};

TEST_F(InMemoryRegistryTest, VersionNumbersAreNeverReused) {
  for (std::uint32_t v = 1; v <= 3; ++v) EXPECT_EQ(registry.register_model("m", artifact("A", v)).value(), v);
  ASSERT_TRUE(registry.delete_version("m", 3));
  // The latest number is looked up without a version, although 1 and 2 remain.
  EXPECT_EQ(error_text(registry.get("m")), "invalid input: model 'm' version 3 not found");
  // list() pairs a name with the last number handed out, here 3, even though that version is gone.
  EXPECT_THAT(registry.list(), ElementsAre(Pair("m", 3u)));
  // The next number comes from a counter, not from the versions left: 1 and 2 remain, which would
  // otherwise give 3 again.
  EXPECT_EQ(registry.register_model("m", artifact("A")).value(), 4u);
  EXPECT_THAT(registry.list_versions("m").value(), ElementsAre(1u, 2u, 4u));

  // Removing the last version drops the name from list(), but the model is still known:
  // list_versions() succeeds with nothing in it, and the counter carries on to 5.
  for (std::uint32_t v : {1u, 2u, 4u}) ASSERT_TRUE(registry.delete_version("m", v));
  EXPECT_TRUE(registry.list().empty());
  EXPECT_TRUE(registry.list_versions("m").value().empty());
  EXPECT_EQ(registry.register_model("m", artifact("A")).value(), 5u);
}

TEST_F(InMemoryRegistryTest, EntriesAreCopiesOfWhatWasRegistered) {
  ASSERT_TRUE(registry.register_model("b", artifact("Ridge", 7)));
  ASSERT_TRUE(registry.register_model("a", artifact("Lasso")));
  auto entry = registry.get("b", 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, 1u);
  EXPECT_EQ(entry->stage, ModelStage::Development);
  EXPECT_TRUE(entry->tags.empty());
  EXPECT_EQ(entry->artifact, artifact("Ridge", 7));
  ASSERT_TRUE(registry.add_tag("b", 1, "x"));
  EXPECT_TRUE(entry->tags.empty());  // the returned entry does not change
  // "b" was registered first, so this order is by name and not by time of registration.
  EXPECT_THAT(registry.list(), ElementsAre(Pair("a", 1u), Pair("b", 1u)));
  // The model's bytes outlive the stored version, and the caller's artifact given
  // new bytes after registering leaves the stored one alone.
  ASSERT_TRUE(registry.delete_version("b", 1));
  EXPECT_EQ(entry->artifact, artifact("Ridge", 7));
  ModelArtifact mine = artifact("Ridge", 9);
  ASSERT_TRUE(registry.register_model("c", mine));
  mine.model_bytes = {4, 4};
  EXPECT_EQ(registry.get("c").value().artifact, artifact("Ridge", 9));
}

TEST_F(InMemoryRegistryTest, RefusalsNameTheModelAndChangeNothing) {
  ASSERT_TRUE(registry.register_model("m", artifact("A")));
  // An unknown name and an unknown version have different messages. For an unknown model the name
  // is reported, whatever version was asked for.
  EXPECT_EQ(error_text(registry.get("x")), "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.get("m", 9)), "invalid input: model 'm' version 9 not found");
  EXPECT_EQ(error_text(registry.delete_version("x", 1)), "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.delete_version("m", 2)), "invalid input: model 'm' version 2 not found");
  EXPECT_EQ(error_text(registry.list_versions("x")), "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.set_stage("m", 2, ModelStage::Staging)),
            "invalid input: model 'm' version 2 not found");
  EXPECT_EQ(error_text(registry.get_by_stage("x", ModelStage::Staging)),
            "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.add_tag("m", 2, "t")), "invalid input: model 'm' version 2 not found");
  EXPECT_EQ(error_text(registry.remove_tag("x", 1, "t")), "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.set_stage("m", 1, ModelStage::Production)),
            R"(invalid input: invalid stage transition: Development -> Production (valid: ["Staging", "Archived"]))");
  EXPECT_EQ(error_text(registry.compare_versions("x")), "invalid input: model 'x' not found in registry");
  // The refused stage changes above must not have touched the stored entry, which still has its
  // starting stage.
  EXPECT_EQ(registry.get("m")->stage, ModelStage::Development);
}

TEST_F(InMemoryRegistryTest, StagesAndTags) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(registry.register_model("m", artifact("A")));
  // value() opens the outer result and leaves an optional. Having no version in a stage is a
  // normal empty answer, while an unknown model is an error.
  EXPECT_FALSE(registry.get_by_stage("m", ModelStage::Production).value());
  // Each version needs both steps, because Development cannot move straight to Production.
  for (std::uint32_t v : {1u, 2u}) {
    ASSERT_TRUE(registry.set_stage("m", v, ModelStage::Staging));
    ASSERT_TRUE(registry.set_stage("m", v, ModelStage::Production));
  }
  // Both versions are now in Production and the lookup returns 2. Promoting it did not demote
  // version 1, which compare_versions() still shows in Production below.
  EXPECT_EQ(registry.get_by_stage("m", ModelStage::Production).value()->version, 2u);
  // These moves must run in this order, since each starts from the stage the previous one left.
  // Staging may go back to Development, but once archived the version cannot return.
  ASSERT_TRUE(registry.set_stage("m", 3, ModelStage::Staging));
  ASSERT_TRUE(registry.set_stage("m", 3, ModelStage::Development));
  ASSERT_TRUE(registry.set_stage("m", 3, ModelStage::Archived));
  EXPECT_EQ(error_text(registry.set_stage("m", 3, ModelStage::Staging)),
            "invalid input: invalid stage transition: Archived -> Staging (valid: [])");

  // Adding "b" twice succeeds and stores it once, and the tags read back in alphabetical order.
  // Removing a tag that is not there also succeeds.
  for (std::string_view tag : {"b", "a", "b"}) ASSERT_TRUE(registry.add_tag("m", 1, tag));
  ASSERT_TRUE(registry.remove_tag("m", 1, "absent"));
  EXPECT_THAT(registry.get("m", 1)->tags, ElementsAre("a", "b"));
  ASSERT_TRUE(registry.remove_tag("m", 1, "a"));
  EXPECT_THAT(registry.get("m", 1)->tags, ElementsAre("b"));

  auto all = registry.compare_versions("m");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Results come in version order, so index 0 is version 1 and index 2 is version 3.
  EXPECT_EQ((*all)[0].stage, ModelStage::Production);
  EXPECT_EQ((*all)[2].stage, ModelStage::Archived);
}

TEST_F(InMemoryRegistryTest, ConcurrentRegistrationsGetDistinctVersions) {
  std::vector<std::thread> threads;
  // Sized before the threads start, with one slot per thread. Each thread appends only to its own
  // vector, so recording needs no lock and the registry is the only object they contend for.
  std::vector<std::vector<std::uint32_t>> seen(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      // All threads register under the same name and so draw from one counter. The reads that
      // follow overlap with registrations still going on in other threads.
      for (int i = 0; i < 50; ++i) seen[t].push_back(registry.register_model("m", artifact("A")).value());
      (void)registry.list();
      (void)registry.get("m");
    });
  }
  // All threads must have finished before their vectors are read.
  for (std::thread& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // Eight threads times 50 registrations make 400. A number handed out twice would shrink the set,
  // and a highest value of 400 shows that numbering from 1 left no gaps.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.rbegin(), 400u);
}

}  // namespace
}  // namespace rudivir::ml
