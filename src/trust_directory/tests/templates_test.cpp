/*
 * Covers the template registry, the enforcer built from a registered template, and the diagnostics
 * that rate an envelope against its check history. Scores and suggestions are pinned by
 * hand-worked cases, and the utilization rates are also compared with a simple reference count on
 * random histories. The remaining tests fix the Markdown layout and the JSON form of a template.
 */
#include "trust_directory/templates.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "trust_directory/enforcer.h"

namespace rudivir::trust_directory {
namespace {

TEST(Templates, BuiltinsAndRegistration) {
  TemplateRegistry registry;
  EXPECT_EQ(registry.list_templates().size(), 3u);
  // This pointer is used again after further registrations, so adding templates must not
  // invalidate ones handed out earlier.
  const auto* governance = registry.get_template("governance", "Olvenna Foundation");
  ASSERT_TRUE(governance);
  EXPECT_EQ(governance->description.size(), 164u);
  EXPECT_EQ(registry.get_template("software", "Olvenna Foundation")->description.size(), 205u);
  EXPECT_EQ(registry.get_template("research", "Olvenna Foundation")->description.size(), 130u);
  EXPECT_FALSE(registry.get_template("governance", "someone"));
  // Templates are keyed by name and author together: the same name under another author is
  // accepted, and so is "Governance", since the comparison is case-sensitive.
  ConstraintTemplate mine{"governance", "someone", "d", {}, {}};
  ASSERT_TRUE(registry.register_template(mine));
  ConstraintTemplate again{"governance", "Olvenna Foundation", "d", {}, {}};
  EXPECT_EQ(registry.register_template(again).error().to_string(),
            "duplicate template: name=governance, author=Olvenna Foundation");
  ASSERT_TRUE(registry.register_template({"Governance", "Olvenna Foundation", "d", {}, {}}));
  // Three built-ins plus the two accepted registrations; the refused duplicate must neither be
  // added nor overwrite the built-in, whose description is compared next.
  EXPECT_EQ(registry.list_templates().size(), 5u);
  EXPECT_EQ(registry.get_template("governance", "Olvenna Foundation")->description, governance->description);

  auto enforcer = *StrictEnforcer::build(governance->envelope);
  EXPECT_EQ(enforcer->check_verdict("DROP TABLE", {}), Verdict::Blocked);
  EnforcementContext key_file;
  key_file.resource_path = "/keys/server.key";
  EXPECT_EQ(enforcer->check_verdict("read", key_file), Verdict::Blocked);
  EnforcementContext channel;
  channel.channel = "slack";
  EXPECT_EQ(enforcer->check_verdict("post", channel), Verdict::Flagged);
  EnforcementContext costly;
  costly.estimated_cost = 400;
  // The two identical calls differ because the enforcer keeps a running total: the first brings it
  // to 400, the second to 800. Adding another costly check before them would shift the result.
  EXPECT_NE(enforcer->check_verdict("spend", costly), Verdict::Blocked);
  EXPECT_EQ(enforcer->check_verdict("spend", costly), Verdict::Blocked);  // 800 > 500
}

// Makes total records of which the first financial ones are marked; the rest carry no dimension
// but still count in the denominator. Needs financial <= total, as the loop indexes without a
// check.
std::vector<CheckRecord> history(int financial, int total) {
  std::vector<CheckRecord> out(static_cast<std::size_t>(total));
  for (int i = 0; i < financial; ++i) out[static_cast<std::size_t>(i)].dimension_triggered = "financial";
  return out;
}

TEST(Diagnostics, ScoresAndSuggestions) {
  // With nothing configured and no history, there is nothing to deduct, yet the utilization map
  // still lists the five dimensions.
  auto empty = analyze_constraints({}, {});
  EXPECT_EQ(empty.quality_score, 100u);
  EXPECT_EQ(empty.utilization.size(), 5u);
  EXPECT_TRUE(empty.suggestions.empty());

  ConstraintEnvelope two;
  two.operational.blocked_actions = {"rm"};
  two.communication.requires_review = true;
  auto uncovered = analyze_constraints(two, {});
  EXPECT_EQ(uncovered.uncovered_dimensions, (std::vector<std::string>{"communication", "operational"}));
  // Two configured dimensions without a trigger cost 10 points apiece: 100 - 20 = 80. The names
  // come in alphabetical order, not in the order they were set.
  EXPECT_EQ(uncovered.quality_score, 80u);
  EXPECT_EQ(quality_level_name(uncovered.quality_level), "well_tuned");
  ASSERT_EQ(uncovered.suggestions.size(), 2u);
  EXPECT_EQ(uncovered.suggestions[0],
            "The communication dimension is configured but has never been triggered. Verify the constraints are "
            "reachable or remove unused constraints.");

  ConstraintEnvelope financial;
  financial.financial.budget_tracking = true;
  auto pressure = analyze_constraints(financial, history(9, 10));
  EXPECT_EQ(pressure.boundary_pressure, std::vector<std::string>{"financial"});
  EXPECT_DOUBLE_EQ(pressure.utilization.at("financial"), 0.9);
  // The rate 0.9 lies above 0.8, which costs 15 points; financial has been triggered, so it is not
  // counted as uncovered as well.
  EXPECT_EQ(pressure.quality_score, 85u);
  EXPECT_EQ(pressure.suggestions[0],
            "Consider expanding financial constraints: utilization is above 80%, which may indicate overly aggressive "
            "limits.");

  ConstraintEnvelope all = two;
  // A read path list that is present but empty still makes data_access count as configured, which
  // the four uncovered dimensions below rely on.
  all.data_access.read_paths = TextList{};
  all.financial.max_cost_per_action = 1;
  all.temporal.cooldown_minutes = 1;
  auto major = analyze_constraints(all, history(9, 10));
  EXPECT_EQ(major.uncovered_dimensions.size(), 4u);
  // Four uncovered dimensions and one under pressure: 100 - 4 * 10 - 15 = 45.
  EXPECT_EQ(major.quality_score, 45u);
  EXPECT_EQ(quality_level_name(major.quality_level), "major_issues");
  EXPECT_TRUE(analyze_constraints(financial, history(8, 10)).boundary_pressure.empty());  // exactly 0.8
  auto others = history(0, 4);
  // A name outside the known five is ignored and must not add to another dimension's rate.
  others[0].dimension_triggered = "elsewhere";
  EXPECT_EQ(analyze_constraints({}, others).utilization.at("financial"), 0.0);
}

// The rates as first counted (every name in a map, the known ones read back): the oracle
// for the counting of known names only.
std::map<std::string, double> reference_utilization(const std::vector<CheckRecord>& history) {
  // std::less<> allows find with a string_view, without building a string for the lookup.
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& r : history) {
    if (r.dimension_triggered) ++counts[*r.dimension_triggered];
  }
  std::map<std::string, double> out;
  for (std::string_view dim : {"operational", "data_access", "financial", "temporal", "communication"}) {
    auto it = counts.find(dim);
    const std::uint64_t count = it == counts.end() ? 0 : it->second;
    // An empty history would divide 0 by 0, and the resulting NaN would compare unequal even to
    // itself.
    out.emplace(std::string(dim), history.empty() ? 0.0 : static_cast<double>(count) / static_cast<double>(history.size()));
  }
  return out;
}

TEST(Diagnostics, CountsMatchTheReferenceOnRandomHistories) {
  // Besides the five real names there are near misses: no name, an empty one, a capital, a
  // trailing space and a trailing null byte. The length 10 keeps that null in the string. None of
  // them may count as "financial".
  const std::vector<std::optional<std::string>> names = {
      std::nullopt, "operational", "data_access", "financial", "temporal", "communication",
      "elsewhere",  "",            "Financial",   "financial ", std::string("financial\0", 10)};
  // The fixed seed gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(3);
  ConstraintEnvelope envelope;
  envelope.financial.budget_tracking = true;
  for (int round = 0; round < 300; ++round) {
    std::vector<CheckRecord> records(rng() % 40);
    // Mostly one name, so that some rates pass 0.8.
    const auto& common = names[rng() % names.size()];
    for (CheckRecord& r : records) r.dimension_triggered = rng() % 4 == 0 ? names[rng() % names.size()] : common;
    const ConstraintDiagnostics got = analyze_constraints(envelope, records);
    const std::map<std::string, double> want = reference_utilization(records);
    // The doubles are compared exactly, so the code under test has to divide count by size just as
    // the reference does, not add up fractions.
    EXPECT_EQ(got.utilization, want) << round;
    std::vector<std::string> pressure;
    for (const auto& [dim, rate] : want) {
      if (rate > 0.8) pressure.push_back(dim);
    }
    EXPECT_EQ(got.boundary_pressure, pressure) << round;
    // Financial is the one configured dimension here, so the uncovered list is empty exactly when
    // it was triggered at least once.
    EXPECT_EQ(got.uncovered_dimensions.empty(), want.at("financial") > 0) << round;
  }
}

}  // namespace
TEST(Diagnostics, MarkdownLayout) {
  ConstraintDiagnostics empty;
  // Without entries the table keeps its header, while the pressure and suggestion sections vanish
  // along with their headings.
  EXPECT_EQ(diagnostics_markdown(empty),
            "### Constraint Diagnostics\n\n**Quality Score**: 100/100 (WellTuned)\n\n#### Dimension Utilization\n\n"
            "| Dimension | Utilization |\n|-----------|----------:|\n\n");
  ConstraintDiagnostics d;
  d.quality_score = 45;
  d.quality_level = QualityLevel::MajorIssues;
  // Rows come out by name, not in the order given here, and rates get one decimal: 0.856 prints as
  // 85.6%.
  d.utilization = {{"temporal", 0.0}, {"financial", 1.0}, {"data_access", 0.856}};
  d.boundary_pressure = {"financial"};
  d.suggestions = {"raise it"};
  EXPECT_EQ(diagnostics_markdown(d),
            "### Constraint Diagnostics\n\n**Quality Score**: 45/100 (MajorIssues)\n\n#### Dimension Utilization\n\n"
            "| Dimension | Utilization |\n|-----------|----------:|\n| data_access | 85.6% |\n| financial | 100.0% |\n"
            "| temporal | 0.0% |\n\n#### Boundary Pressure\n\n- **financial**: utilization >80%\n\n"
            "#### Suggestions\n\n- raise it\n\n");
}

TEST(Templates, JsonRoundTripNeedsAllFiveMembers) {
  TemplateRegistry registry;
  const auto* governance = registry.get_template("governance", "Olvenna Foundation");
  const std::string text = template_to_json_pretty(*governance);
  // rfind with position 0 tests for a prefix; it pins the two-space indent and that name and
  // author come first.
  EXPECT_EQ(text.rfind("{\n  \"name\": \"governance\",\n  \"author\": ", 0), 0u);
  auto back = template_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->envelope.operational.blocked_actions, governance->envelope.operational.blocked_actions);
  EXPECT_EQ(back->tags, governance->tags);
  // Four members are present and only the envelope is absent: a template without constraints must
  // be refused, not filled with defaults.
  EXPECT_FALSE(template_from_json(R"({"name": "n", "author": "a", "description": "d", "tags": []})"));
}

}  // namespace rudivir::trust_directory
