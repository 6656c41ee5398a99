/*
 * Checks how mirror records get their ids, how a set of records is summed into a competency map,
 * how lists are digested and HTML is escaped, and how a manager stores records as files. The first
 * three tests work on values in memory, while the last one needs the directory made by the project
 * fixture and reads back what was written there. Records are built with one fixed time, so equal
 * fields give equal ids. The manager test goes from writing, through refused ids, to a load that
 * has to get past a damaged file.
 */
#include "trust_directory/mirror.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "trust_directory/canonical.h"
#include "trust_directory/records.h"
#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

// Fixed because created_at is part of the hashed content: with the current time, two otherwise
// equal records could get different ids.
const core::Timestamp t0 = *core::parse_rfc3339("2026-01-02T03:04:05Z");

TEST(MirrorRecords, IdsFollowTheContentHash) {
  auto a = ExecutionRecord::create("deploy", "ok", CompetencyCategory::EthicalJudgment, std::nullopt, t0);
  auto b = ExecutionRecord::create("deploy", "ok", CompetencyCategory::EthicalJudgment, std::nullopt, t0);
  EXPECT_EQ(a.id, b.id);
  EXPECT_TRUE(a.id.starts_with("exec-"));
  // The category and the notes are both hashed, so a change in either one alone gives another id.
  EXPECT_NE(ExecutionRecord::create("deploy", "ok", CompetencyCategory::ContextualWisdom, std::nullopt, t0).id, a.id);
  EXPECT_NE(ExecutionRecord::create("deploy", "ok", CompetencyCategory::EthicalJudgment, "n", t0).id, a.id);
  // The pre-image is the record without its id, with "notes" as null.
  auto pre = *core::read_json_value(
      R"({"action":"deploy","outcome":"ok","competency_category":"ethical_judgment","notes":null,"created_at":"2026-01-02T03:04:05Z"})");
  // The id keeps just the first 12 characters of the hash, after the prefix for the record type.
  EXPECT_EQ(a.id, "exec-" + canonical_hash(pre).substr(0, 12));
  auto esc = EscalationRecord::create("why", std::nullopt, "ops", t0);
  // A missing resolution is hashed as an explicit null; dropping the key would change the hashed
  // text and with it the id.
  EXPECT_EQ(esc.id, "esc-" + canonical_hash(*core::read_json_value(
                                 R"({"reason":"why","resolution":null,"escalated_to":"ops","created_at":"2026-01-02T03:04:05Z"})"))
                                 .substr(0, 12));
  auto inter = InterventionRecord::create("stop", "ctx", std::nullopt, CompetencyCategory::CulturalNavigation, t0);
  EXPECT_TRUE(inter.id.starts_with("int-"));
  EXPECT_EQ(core::record_to_json(inter).find("\"outcome\":null") != std::string::npos, true);
  EXPECT_FALSE(core::record_from_json<ExecutionRecord>(
      R"({"id":"exec-1","action":"a","outcome":"o","competency_category":"Ethical_Judgment","created_at":"2026-01-02T03:04:05Z"})"));
}

TEST(CompetencyMap, CountsShareAndDominant) {
  MirrorRecords none;
  auto empty = build_competency_map(none);
  EXPECT_TRUE(empty.counts.empty());
  EXPECT_EQ(empty.total_records, 0u);
  // With no records there is nothing to divide by, and the rate is defined as 0.0.
  EXPECT_EQ(empty.autonomy_rate, 0.0);
  EXPECT_FALSE(empty.dominant);

  MirrorRecords r;
  r.executions.push_back(ExecutionRecord::create("a", "o", CompetencyCategory::EthicalJudgment, std::nullopt, t0));
  r.executions.push_back(ExecutionRecord::create("b", "o", CompetencyCategory::EthicalJudgment, std::nullopt, t0));
  r.interventions.push_back(
      InterventionRecord::create("x", "c", std::nullopt, CompetencyCategory::ContextualWisdom, t0));
  r.escalations.push_back(EscalationRecord::create("r", std::nullopt, "ops", t0));
  // Two executions among four records give the rate 2 / 4 = 0.5. The escalation has no category,
  // so it raises the total to 4 while the counts add up to 3.
  auto m = build_competency_map(r);
  EXPECT_EQ(m.counts.at(CompetencyCategory::EthicalJudgment), 2u);
  EXPECT_EQ(m.counts.at(CompetencyCategory::ContextualWisdom), 1u);
  EXPECT_EQ(m.total_records, 4u);
  EXPECT_EQ(m.autonomy_rate, 0.5);
  EXPECT_EQ(m.dominant, CompetencyCategory::EthicalJudgment);

  MirrorRecords tied;
  tied.executions.push_back(ExecutionRecord::create("a", "o", CompetencyCategory::EthicalJudgment, std::nullopt, t0));
  tied.executions.push_back(ExecutionRecord::create("b", "o", CompetencyCategory::CreativeSynthesis, std::nullopt, t0));
  // One record in each of two categories is a tie, which gives no dominant category instead of the
  // first one found.
  EXPECT_FALSE(build_competency_map(tied).dominant);
  MirrorRecords escalations;
  escalations.escalations.push_back(EscalationRecord::create("r", std::nullopt, "ops", t0));
  escalations.escalations.push_back(EscalationRecord::create("s", std::nullopt, "ops", t0));
  auto only = build_competency_map(escalations);
  EXPECT_TRUE(only.counts.empty());
  EXPECT_EQ(only.total_records, 2u);
  EXPECT_EQ(only.autonomy_rate, 0.0);
  EXPECT_FALSE(only.dominant);
}

TEST(TextHelpers, DigestAndEscaping) {
  // The items are sorted, joined with a newline and hashed, with no newline after the last item.
  // Input order therefore has no effect.
  EXPECT_EQ(sorted_list_digest({"b", "a"}), crypto::sha256_hex(std::string_view("a\nb")));
  EXPECT_EQ(sorted_list_digest({"a", "b"}), sorted_list_digest({"b", "a"}));
  EXPECT_EQ(sorted_list_digest({}), crypto::sha256_hex(std::string_view("")));
  EXPECT_EQ(sorted_list_digest({"x"}), crypto::sha256_hex(std::string_view("x")));
  // A literal digest pins the format without relying on sha256_hex for both sides of the
  // comparison.
  EXPECT_EQ(sorted_list_digest({"del-b", "del-a"}), "6bb54c56bcdb3151471322b84c66cb3c40e57338e74b27b43ecfcbe95787fee5");
  EXPECT_EQ(sorted_list_digest({"ab", "a"}), crypto::sha256_hex(std::string_view("a\nab")));
  EXPECT_EQ(html_escape("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#x27;d");
  // An entity that is already escaped is escaped again, so text must pass through this function
  // once only.
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  // The two bytes of a UTF-8 character pass through unchanged.
  EXPECT_EQ(html_escape("\xc3\xa9"), "\xc3\xa9");
}

struct MirrorFiles : ProjectFixture {};

TEST_F(MirrorFiles, ManagerWritesAndSkipsCorruptFiles) {
  (void)create();
  MirrorManager manager(dir);
  auto exec = ExecutionRecord::create("deploy", "ok", CompetencyCategory::EthicalJudgment, std::nullopt, t0);
  auto id = manager.record_execution(exec);
  ASSERT_TRUE(id) << id.error().to_string();
  // The file is compared byte for byte: two-space indent, fixed key order, an explicit null for
  // the notes and no newline at the end.
  EXPECT_EQ(slurp(dir / "mirror/execution" / (*id + ".json")),
            "{\n  \"id\": \"" + *id +
                "\",\n  \"action\": \"deploy\",\n  \"outcome\": \"ok\",\n  \"competency_category\": "
                "\"ethical_judgment\",\n  \"notes\": null,\n  \"created_at\": \"2026-01-02T03:04:05Z\"\n}");
  ASSERT_TRUE(manager.record_escalation(EscalationRecord::create("r", "fixed", "ops", t0)));
  fs::remove_all(dir / "mirror/intervention");  // made again on demand
  ASSERT_TRUE(manager.record_intervention(
      InterventionRecord::create("stop", "ctx", "calm", CompetencyCategory::EmotionalIntelligence, t0)));
  auto bad = exec;
  // A well-formed id with the prefix of another record type is refused for an execution.
  bad.id = "esc-000000000000";
  auto refused = manager.record_execution(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TrustDirError::Kind::InvalidIdentifier);
  // The prefix is right here, but ids become file names, so one with a path step in it must not be
  // accepted.
  bad.id = "exec-../x";
  EXPECT_FALSE(manager.record_execution(bad));

  // This is valid JSON, but its id is a number and the other fields are absent, so it fails when
  // turned into a record and not in the parser.
  ASSERT_TRUE(atomic_write(dir / "mirror/execution/exec-bad.json", "{\"id\": 1}"));
  ::testing::internal::CaptureStderr();
  // The damaged file costs one warning line on standard error, while the good records of all three
  // types are still returned.
  auto all = MirrorManager::load_all(dir);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(all.executions.size(), 1u);
  EXPECT_EQ(all.escalations.size(), 1u);
  EXPECT_EQ(all.interventions.size(), 1u);
  EXPECT_EQ(all.escalations[0].resolution, "fixed");
  EXPECT_TRUE(err.starts_with("warning: skipping corrupt mirror record " +
                              (dir / "mirror/execution/exec-bad.json").string() + ": serialization error: "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace rudivir::trust_directory
