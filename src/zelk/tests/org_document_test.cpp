/*
 * Loads organisation documents written in YAML and checks the resulting configuration or the error
 * text. A document carries the organisation tree, with clearances, envelopes and bridges beside
 * it, and the helpers here join those sections into one text. Reading comes first, then the checks
 * on clearances and envelope addresses, and the refusal tests rely on that order. Refusals arrive
 * as store errors whose text is compared. The last test builds ever deeper departments to find
 * where nesting stops being accepted.
 */
#include "zelk/org_document.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace rudivir::zelk {
namespace {

// Indented to sit inside an entry of the envelopes list, so it must follow that entry's own keys.
// It is passed as an argument to the formatter and not as the pattern, which is why its single
// braces are left alone.
constexpr std::string_view kEnvelope =
    "    envelope:\n"
    "      envelope_id: 6f9619ff-8b86-4011-b42d-00cf4fc964ff\n"
    "      version: 2\n"
    "      issued_at: 2026-01-01T00:00:00Z\n"
    "      issuer: root\n"
    "      subject: {subject_type: Agent, id: a1}\n"
    "      dimensions:\n"
    "        financial:\n"
    "        operational:\n"
    "          allowed_operations: [read]\n"
    "          denied_operations: []\n"
    "          resource_limits: {}\n"
    "          require_approval_for: []\n"
    "      posture_ceiling: !supervised\n";

// The text is a format pattern, so literal braces are doubled and the three sections fill the last
// line. Each section must be empty or start at column one and end with a line break. The odd
// scalars are deliberate: a bare 7, a ~, an empty name and a repeated unknown key all have to
// read.
std::string document(std::string_view clearances, std::string_view envelopes, std::string_view extra = {}) {
  return fmt::format(
      "org:\n"
      "  org_id: o1\n"
      "  name: Org\n"
      "  departments:\n"
      "    - id: eng\n"
      "      name: Engineering\n"
      "      head_role_id: 7\n"
      "      roles:\n"
      "        - id: 7\n"
      "          name: ~\n"
      "          is_vacant: True\n"
      "          unknown: 1\n"
      "          unknown: 2\n"
      "      teams:\n"
      "        - id: t1\n"
      "          name:\n"
      "          lead_role_id: r2\n"
      "          roles:\n"
      "            - {{id: r2, name: Dev, reports_to_role_id: '7'}}\n"
      "      departments:\n"
      "        - {{id: sub, name: Sub, head_role_id: r3, roles: [{{id: r3, name: Three}}]}}\n"
      "{}{}{}",
      clearances, envelopes, extra);
}

// The clearance is in capitals on purpose, because matching here ignores case, unlike in the JSON
// form.
constexpr std::string_view kGoodClearances =
    "clearances:\n"
    "  - {role_id: r2, max_clearance: TOP_SECRET, vetting_status: Active, compartments: [alpha]}\n";

TEST(OrgDocument, ReadsAWholeOrganisation) {
  // The entry's header lines come first and kEnvelope continues them at the same indentation.
  std::string env = fmt::format("envelopes:\n  - role_address: D1-R1\n    set_by: D1-R1\n{}", kEnvelope);
  std::string extra =
      "bridges:\n"
      "  - id: b1\n"
      "    role_a_address: {segments: [{node_type: Department, sequence: 1}, {node_type: Role, sequence: 1}]}\n"
      "    role_b_address: {segments: [{node_type: Department, sequence: 1}, {node_type: Role, sequence: 1}, "
      "{node_type: Team, sequence: 1}, {node_type: Role, sequence: 1}]}\n"
      "    bridge_type: Standing\n"
      "    bilateral: true\n"
      "    max_classification: secret\n"
      "    active: true\n"
      "    approval_status: pending\n"
      "ksps: []\n"
      "comment: ignored\n";
  // Sections the loader does not know, such as comment, must not make it fail.
  auto config = load_yaml_org_config(document(kGoodClearances, env, extra));
  ASSERT_TRUE(config) << config.error().message();
  const auto& dept = config->org.departments.at(0);
  // A plain 7 is read as text because the field is a string, so it equals the quoted '7' in
  // reports_to_role_id below.
  EXPECT_EQ(dept.head_role_id, "7");
  // In a string field ~ stays the character itself. Where a mapping is expected it is null
  // instead, which the refusals below show for a department.
  EXPECT_EQ(dept.roles.at(0).name, "~");
  EXPECT_TRUE(dept.roles.at(0).is_vacant);
  // A key with nothing after it gives an empty string here, not a missing field.
  EXPECT_EQ(dept.teams.at(0).name, "");
  EXPECT_EQ(dept.teams.at(0).roles.at(0).reports_to_role_id, "7");
  EXPECT_EQ(dept.departments.at(0).roles.at(0).id, "r3");
  EXPECT_EQ(config->clearances.at(0).max_clearance, "TOP_SECRET");  // kept as written
  const auto& entry = config->envelopes.at(0);
  EXPECT_EQ(entry.envelope.version, "2");
  ASSERT_TRUE(entry.envelope.dimensions.operational);
  // The document names financial but gives it no value, which reads as absent, while the filled
  // operational block is present.
  EXPECT_FALSE(entry.envelope.dimensions.financial);
  EXPECT_EQ(entry.envelope.posture_ceiling, PostureLevel::Supervised);
  EXPECT_EQ(config->bridges.at(0).approval_status, BridgeApprovalStatus::pending());
  // The organisation writes back in its JSON form, teams before roles.
  EXPECT_EQ(core::record_to_json(config->org.departments.at(0).departments.at(0)),
            R"({"id":"sub","name":"Sub","head_role_id":"r3","teams":[],"roles":[{"id":"r3","name":"Three",)"
            R"("reports_to_role_id":null,"is_vacant":false,"is_external":false,"agent_id":null,)"
            R"("is_primary_for_unit":false,"unit_id":null,"auto_suspend_on_vacancy":false}],"departments":[]})");
}

TEST(OrgDocument, RefusalsCarryTheirTexts) {
  // Each variant spoils one thing in an otherwise good entry: an address with an unknown segment
  // letter, an empty set_by, or no set_by at all.
  std::string bad_env = fmt::format("envelopes:\n  - role_address: D1-X1\n    set_by: D1-R1\n{}", kEnvelope);
  std::string bad_set_by = fmt::format("envelopes:\n  - role_address: D1-R1\n    set_by: ''\n{}", kEnvelope);
  std::string no_set_by = fmt::format("envelopes:\n  - role_address: D1-R1\n{}", kEnvelope);
  struct Case {
    std::string yaml;
    std::string text;  // the whole text, or its start when ending in "…"
  };
  // The first row has a bad clearance and a bad envelope address, and the clearance is the one
  // reported, so clearances are checked first. Its message shows the value in lower case but with
  // the space kept, so "Top Secret" does not match top_secret. In the parse errors a missing field
  // is placed at the start of its mapping, column 6 for org, whereas the JSON reader points to the
  // closing brace.
  const Case cases[] = {
      {document("clearances:\n  - {role_id: r1, max_clearance: Top Secret}\n", bad_env),
       "invalid classification level 'Top Secret' for role 'r1': invalid classification level: 'top secret'. "
       "Valid values: public, restricted, confidential, secret, top_secret"},
      {document("clearances:\n  - {role_id: r1, max_clearance: secret, vetting_status: Lapsed}\n", ""),
       "invalid vetting status: 'lapsed'. Valid values: active, pending, suspended, expired, revoked"},
      {document(kGoodClearances, bad_env), "invalid role_address 'D1-X1' in envelope entry: …"},
      {document(kGoodClearances, bad_set_by), "invalid set_by address '' in envelope entry: …"},
      {document(kGoodClearances, no_set_by), "YAML parse error: missing field `set_by` at line …"},
      {"name: x\n", "YAML parse error: missing field `org` at line 1 column 1"},
      {"org: {org_id: o, name: n}\n", "YAML parse error: missing field `departments` at line 1 column 6"},
      {"org: {org_id: o, name: n, departments: [~]}\n",
       "YAML parse error: invalid type: null, expected struct DepartmentConfig at line 1 column 41"},
      {"org: {org_id: o, name: n, departments: [{}]}\n", "YAML parse error: missing field `id` at line 1 column 41"},
      {"org: {org_id: o, org_id: p, name: n, departments: []}\n",
       "YAML parse error: duplicate field `org_id` at line 1 column 18"},
      {"org: {org_id: o, name: n, departments: []}\n---\norg: {}\n",
       "YAML parse error: expected a single YAML document, found more at line 2 column 1"},
      {"", "YAML parse error: no YAML document in the text"},
      {"org: {org_id: o, name: n, departments: [{id: d, name: d, head_role_id: r, teams: [{id: t, name: t}]}]}\n",
       "YAML parse error: missing field `lead_role_id` at line …"},
  };
  for (const auto& c : cases) {
    auto config = load_yaml_org_config(c.yaml);
    ASSERT_FALSE(config) << c.yaml;
    // Must hold before the next line, which dereferences the store error without a check.
    ASSERT_EQ(config.error().kind(), ZelkError::Kind::Store);
    const std::string& text = config.error().get_if<StoreError>()->text;
    if (c.text.ends_with("…")) {
      // The mark is removed by its size in bytes, since the ellipsis takes more than one byte in
      // UTF-8 and dropping a single byte would leave part of it in the expected text.
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - std::string_view("…").size()))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// Two outer levels plus two for each department: 63 departments make 2 + 126 = 128 and are
// accepted, 64 make 130 and are refused. The pair brackets the limit, so a change to the levels a
// department uses would fail one side.
TEST(OrgDocument, DepartmentNestingReachesTheDepthLimit) {
  // The document and org mappings take two levels; each department two more.
  auto nested = [](int levels) {
    // The innermost department ends in an empty departments key, so the accepted case also shows
    // that a list without a value reads as empty.
    std::string yaml = "org:\n  org_id: o\n  name: n\n  departments:\n";
    std::string indent = "    ";
    for (int i = 0; i < levels; ++i) {
      yaml += fmt::format("{}- id: d{}\n{}  name: d\n{}  head_role_id: r\n{}  departments:\n", indent, i, indent,
                          indent, indent);
      // The keys of an item stand two columns right of its dash, and the next dash two further,
      // hence four spaces for each level.
      indent += "    ";
    }
    return yaml;
  };
  auto ok = load_yaml_org_config(nested(63));
  ASSERT_TRUE(ok) << ok.error().message();
  auto deep = load_yaml_org_config(nested(64));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().get_if<StoreError>()->text.starts_with("YAML parse error: nesting exceeds 128 levels"))
      << deep.error().message();
}

}  // namespace
}  // namespace rudivir::zelk
