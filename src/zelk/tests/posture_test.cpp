/*
 * Checks the order, numbering and text forms of the two posture enums, along with part of the
 * classification order. The same JSON is read into PostureLevel and TrustPostureLevel and must
 * give the same numeric level, so their accepted names have to stay in step. Several spellings
 * read as one value, but a single canonical spelling is written back.
 */
#include "zelk/posture.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/clearance.h"

namespace rudivir::zelk {
namespace {

TEST(Posture, OrderRunsFromMostRestrictiveToMostPermissive) {
  // Stopping one short of the end leaves a right-hand neighbour for each comparison; the number of
  // the last level is therefore not checked here.
  for (std::size_t i = 0; i + 1 < kPostureLevels.size(); ++i) {
    EXPECT_LT(kPostureLevels[i], kPostureLevels[i + 1]);
    EXPECT_LT(kTrustPostureLevels[i], kTrustPostureLevels[i + 1]);
    // Levels count from 1 while the array counts from 0.
    EXPECT_EQ(numeric_level(kPostureLevels[i]), i + 1);
    EXPECT_EQ(numeric_level(kTrustPostureLevels[i]), i + 1);
  }
  EXPECT_LT(ClassificationLevel::Public, ClassificationLevel::Restricted);
  EXPECT_LT(ClassificationLevel::Secret, ClassificationLevel::TopSecret);
  EXPECT_EQ(static_cast<int>(ClassificationLevel::TopSecret), 4);
}

TEST(Posture, AcceptedNamesReadAndWriteTheCanonicalText) {
  struct Case {
    std::string_view json, written, debug;
  } cases[] = {
      {R"("pseudo_agent")", R"("pseudo_agent")", "PseudoAgent"},
      {R"("PseudoAgent")", R"("pseudo_agent")", "PseudoAgent"},
      {R"("pseudo")", R"("pseudo_agent")", "PseudoAgent"},
      {R"("tool")", R"("supervised")", "Supervised"},
      {R"("Supervised")", R"("supervised")", "Supervised"},
      {R"("SharedPlanning")", R"("shared_planning")", "SharedPlanning"},
      {R"("autonomous")", R"("continuous_insight")", "ContinuousInsight"},
      {R"("delegating")", R"("delegated")", "Delegated"},
      {R"( {"delegated": null} )", R"("delegated")", "Delegated"},
  };
  for (const auto& c : cases) {
    auto p = core::record_from_json<PostureLevel>(c.json);
    ASSERT_TRUE(p) << c.json << ": " << p.error().to_string();
    // Aliases do not survive a round trip: "tool" is read as Supervised and written as
    // "supervised".
    EXPECT_EQ(core::record_to_json(*p), c.written);
    EXPECT_EQ(posture_debug_name(*p), c.debug);
    auto t = core::record_from_json<TrustPostureLevel>(c.json);
    ASSERT_TRUE(t);
    EXPECT_EQ(numeric_level(*t), numeric_level(*p));
  }
}

TEST(Posture, OtherSpellingsAreRefusedWithTheWholeList) {
  // Matching is case-sensitive, so a mixture of two accepted spellings such as Pseudo_Agent is
  // refused.
  for (std::string_view json : {R"("PSEUDO_AGENT")", R"("Pseudo_Agent")", R"("shared_Planning")", R"("")"}) {
    auto p = core::record_from_json<TrustPostureLevel>(json);
    ASSERT_FALSE(p) << json;
    // Drops the surrounding quotes, leaving the name as the message shows it between backticks.
    std::string name(json.substr(1, json.size() - 2));
    EXPECT_EQ(p.error().message,
              "unknown variant `" + name +
                  "`, expected one of `PseudoAgent`, `pseudo`, `pseudo_agent`, `Supervised`, `supervised`, "
                  "`tool`, `SharedPlanning`, `shared_planning`, `ContinuousInsight`, `autonomous`, "
                  "`continuous_insight`, `Delegated`, `delegated`, `delegating`");
  }
  // A bare number is not accepted, even though numeric_level hands out such numbers.
  EXPECT_FALSE(core::record_from_json<PostureLevel>("3"));
}

}  // namespace
}  // namespace rudivir::zelk
