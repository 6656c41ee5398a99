/*
 * Pins the JSON, YAML and debug text of bridge, knowledge item and share policy records, along
 * with bridge path matching and the decision whether a bridge may be used at a given time. The
 * record tests parse text, check the fields and often write the value back to compare exact
 * output, so key order and the choice between a null and an absent key are part of the contract.
 * Refusal tests compare only the start of the error message, which leaves room for text after it.
 * The path and usability tests build bridges directly, without parsing.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/record.h"
#include "core/yaml_record.h"
#include "zelk/bridge.h"
#include "zelk/knowledge.h"

namespace rudivir::zelk {
namespace {

// Key order and the lack of blanks matter: the same constant is spliced into inputs and into
// expected output, so reformatting it would break the comparisons although it would still parse.
constexpr std::string_view kD1R1 = R"({"segments":[{"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1}]})";
constexpr std::string_view kD2R1 = R"({"segments":[{"node_type":"Department","sequence":2},{"node_type":"Role","sequence":1}]})";

// The text in extra lands just before the closing brace, so it must be empty or start with a
// comma. Doubled braces are fmt escapes for literal ones, and the single pairs take the two
// addresses and extra in that order. Repeating a key that already stands here makes a duplicate,
// which the refusal test does on purpose.
std::string bridge_json(std::string_view extra) {
  return fmt::format(R"({{"id":"b1","role_a_address":{},"role_b_address":{},"bridge_type":"Standing","bilateral":true,)"
                     R"("max_classification":"TopSecret","active":true{}}})",
                     kD1R1, kD2R1, extra);
}

// Output is a normal form and no echo of the input: TopSecret is read, top_secret is written. An
// absent approval_status reads as approved. Unset scope, expires_at and created_by are written as
// null, while other unset fields such as read_paths leave no key at all.
TEST(BridgeRecord, SmallestObjectReadsWithDefaultsAndWritesItsForm) {
  auto b = core::record_from_json<ZelkBridge>(bridge_json(""));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->approval_status, BridgeApprovalStatus::approved());
  EXPECT_FALSE(b->read_paths);
  EXPECT_EQ(core::record_to_json(*b),
            fmt::format(R"({{"id":"b1","role_a_address":{},"role_b_address":{},"bridge_type":"Standing",)"
                        R"("bilateral":true,"scope":null,"expires_at":null,"max_classification":"top_secret",)"
                        R"("active":true,"created_by":null,"approval_status":"approved","suspend_on_overdue":false,)"
                        R"("one_time_use":false}})",
                        kD1R1, kD2R1));
}

TEST(BridgeRecord, KeepsPathScopesRejectionsAndTimesThroughARoundTrip) {
  auto b = core::record_from_json<ZelkBridge>(bridge_json(
      R"(,"approval_status":{"rejected":{"reason":"no","extra":1}},"read_paths":[],"write_paths":null,)"
      R"("review_interval_days":0,"next_review_at":"2026-01-02T03:04:05+01:00","used_at":"2026-01-01T00:00:00.5Z")"));
  ASSERT_TRUE(b) << b.error().to_string();
  // The unknown key inside the rejection is ignored on reading, so the value equals a plain
  // rejection and only the reason is written back.
  EXPECT_EQ(b->approval_status, BridgeApprovalStatus::rejected("no"));
  EXPECT_EQ(display_text(b->approval_status), "rejected: no");
  // An empty list and an unset one are different states: [] stays a present list with nothing in
  // it, null reads as unset. Merging them would change access, since the path checks refuse
  // everything for the first and do not restrict the second.
  ASSERT_TRUE(b->read_paths);
  EXPECT_TRUE(b->read_paths->empty());
  EXPECT_FALSE(b->write_paths);
  std::string json = core::record_to_json(*b);
  EXPECT_NE(json.find(R"("approval_status":{"rejected":{"reason":"no"}})"), std::string::npos) << json;
  // Times are written in UTC, so 03:04:05 at +01:00 becomes 02:04:05Z. The searched text runs from
  // read_paths straight into review_interval_days, which shows that the null write_paths left no
  // key between them. An interval of 0 counts as set and is written.
  EXPECT_NE(json.find(R"("read_paths":[],"review_interval_days":0,"next_review_at":"2026-01-02T02:04:05Z")"),
            std::string::npos)
      << json;
  // The half second .5 is written with three digits, as .500.
  EXPECT_NE(json.find(R"("used_at":"2026-01-01T00:00:00.500Z")"), std::string::npos) << json;
  EXPECT_EQ(json.find("write_paths"), std::string::npos);
  // Reading the normalised text again must give an equal record, so neither the shift to UTC nor
  // the left-out keys may change the value.
  auto again = core::record_from_json<ZelkBridge>(json);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *b);

  // A rejection body may also be an array, with fields taken by position, so the single element
  // fills reason.
  auto listed = core::record_from_json<ZelkBridge>(bridge_json(R"(,"approval_status":{"rejected":["late"]})"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->approval_status, BridgeApprovalStatus::rejected("late"));
}

TEST(BridgeRecord, RefusesMalformedFields) {
  // Fifty Department and Role pairs give 100 segments and the closing Role makes 101, one over the
  // limit. Each Department is directly followed by a Role, so the order rule holds and the length
  // is the only ground for refusal.
  std::string hundred_one = R"({"segments":[)";
  for (int i = 0; i < 50; ++i) hundred_one += R"({"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1},)";
  hundred_one += R"({"node_type":"Role","sequence":1}]})";
  struct Case {
    std::string json;
    // An empty text matches the start of any message, so such a case only proves that parsing
    // fails.
    std::string message_start;
  };
  // The first input has an unknown participants key, which is passed over, so the error names the
  // missing address instead. Bridge types have one spelling each, unlike classification levels, so
  // standing in lower case is refused. A bare rejected fails because that variant needs a body,
  // and an empty body fails on the missing reason. In the Department, Team, Role address the Team
  // breaks the rule, although a Role does follow later.
  const Case cases[] = {
      {fmt::format(R"({{"id":"b","participants":[],"role_b_address":{},"bridge_type":"Scoped","bilateral":true,)"
                   R"("max_classification":"public","active":true}})",
                   kD2R1),
       "missing field `role_a_address`"},
      {bridge_json(R"(,"bridge_type":"x")"), "duplicate field `bridge_type`"},
      {fmt::format(R"({{"id":"b","role_a_address":{},"role_b_address":{},"bridge_type":"standing","bilateral":true,)"
                   R"("max_classification":"public","active":true}})",
                   kD1R1, kD2R1),
       "unknown variant `standing`, expected one of `Standing`, `Scoped`, `AdHoc`"},
      {bridge_json(R"(,"approval_status":"rejected")"), "invalid type: unit variant, expected struct variant"},
      {bridge_json(R"(,"approval_status":{"rejected":{}})"), "missing field `reason`"},
      {bridge_json(R"(,"approval_status":"granted")"),
       "unknown variant `granted`, expected one of `pending`, `approved`, `rejected`"},
      {bridge_json(R"(,"review_interval_days":-1)"), "invalid value: integer `-1`, expected u32"},
      {bridge_json(R"(,"expires_at":"tomorrow")"), ""},
      {bridge_json(R"(,"lca_address":"D1-R1")"), "invalid type: string \"D1-R1\""},
      {bridge_json(fmt::format(R"(,"lca_address":{})", hundred_one)), "address has 101 segments, maximum is 100"},
      {bridge_json(R"(,"lca_address":{"segments":[{"node_type":"Department","sequence":1},{"node_type":"Team","sequence":1},{"node_type":"Role","sequence":1}]})"),
       "Department (D) segment must be immediately followed by a Role (R) segment"},
      {bridge_json(R"(,"lca_address":{"segments":[]})"), "address must contain at least one segment"},
  };
  // The ASSERT guards the call to error(), which has a meaning only for a failed parse. It also
  // leaves the whole test, so cases after a wrongly accepted input do not run.
  for (const auto& c : cases) {
    auto b = core::record_from_json<ZelkBridge>(c.json);
    ASSERT_FALSE(b) << c.json;
    EXPECT_TRUE(b.error().message.starts_with(c.message_start)) << b.error().to_string();
  }
}

TEST(BridgeRecord, YamlFormsOfStatusAndPathScopes) {
  // One address is in flow style and the other in block style, so both are read. The text ends
  // with a newline so that more top-level keys can be appended. 4294967295 is the largest value of
  // an unsigned 32-bit integer and must still be accepted; later steps search for it to edit this
  // text.
  constexpr std::string_view head =
      "id: b1\n"
      "role_a_address: {segments: [{node_type: Department, sequence: 1}, {node_type: Role, sequence: 1}]}\n"
      "role_b_address:\n"
      "  segments:\n"
      "    - {node_type: Department, sequence: 1}\n"
      "    - {node_type: Role, sequence: 1}\n"
      "    - {node_type: Role, sequence: 4294967295}\n"
      "bridge_type: AdHoc\n"
      "bilateral: false\n"
      "max_classification: secret\n"
      "active: true\n";
  // The tag names the variant and the mapping after it is the body. A key with no value, as in
  // read_paths, is a YAML null and reads as unset, while write_paths with [] is present and empty.
  auto tagged = core::record_from_yaml<ZelkBridge>(std::string(head) +
                                                   "approval_status: !rejected {reason: no}\nread_paths:\nwrite_paths: []\n");
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(tagged->approval_status, BridgeApprovalStatus::rejected("no"));
  EXPECT_FALSE(tagged->read_paths);
  ASSERT_TRUE(tagged->write_paths);
  EXPECT_TRUE(tagged->write_paths->empty());
  EXPECT_EQ(tagged->bridge_type, BridgeType::AdHoc);

  // The same variant written as a mapping with one key, the shape that JSON uses.
  auto mapped = core::record_from_yaml<ZelkBridge>(std::string(head) + "approval_status:\n  rejected:\n    reason: late\n");
  ASSERT_TRUE(mapped) << mapped.error().to_string();
  EXPECT_EQ(mapped->approval_status, BridgeApprovalStatus::rejected("late"));

  // The last entry repeats a key that head already holds. Its value would also be of the wrong
  // type, yet the duplicate is what gets reported.
  const std::pair<std::string, std::string> refusals[] = {
      {"approval_status: rejected\n", "invalid type: unit variant, expected struct variant"},
      {"scope: [x]\n", "invalid type: sequence, expected a string"},
      {"role_a_address: D1-R1\n", "duplicate field `role_a_address`"},
  };
  for (const auto& [extra, message] : refusals) {
    auto b = core::record_from_yaml<ZelkBridge>(std::string(head) + extra);
    ASSERT_FALSE(b) << extra;
    EXPECT_TRUE(b.error().message.starts_with(message)) << b.error().to_string();
  }
  // Replaces the ten digits of the largest 32-bit value with the next number, which no longer
  // fits. The offset is found in one temporary string and used on another; that works because both
  // are copies of the same head.
  auto big = core::record_from_yaml<ZelkBridge>(std::string(head).replace(
      std::string(head).find("4294967295"), 10, "4294967296"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message.starts_with("invalid value: integer `4294967296`, expected u32"))
      << big.error().to_string();
  // The other Role segments have sequence 1, so the search text finds only the last one, and the
  // four characters replaced are the word Role. Node type names are matched with case.
  auto lower = core::record_from_yaml<ZelkBridge>(std::string(head).replace(std::string(head).find("Role, sequence: 4"),
                                                                            4, "role"));
  ASSERT_FALSE(lower);
  EXPECT_TRUE(lower.error().message.starts_with("unknown variant `role`")) << lower.error().to_string();
}

TEST(BridgePaths, GlobAndScopeStates) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"docs/*", "docs/a.md", true},       {"docs/*", "docs/x/a.md", false}, {"**", "a/b/c", true},
      {"**/*", "x", true},                 {"a/**/b", "a/b", true},          {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},        {"a/**", "a/x/y", true},          {"*.md", "é.md", true},
      {"docs/a.md", "docs/a.md", true},    {"docs/a.md", "docs/a.mdx", false}, {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;

  // With no lists set, ordinary paths are allowed, but a path with a .. segment is still refused.
  // That check therefore cannot depend on a list being present.
  ZelkBridge b;
  EXPECT_TRUE(b.path_allowed_for_read("any/thing"));
  EXPECT_FALSE(b.path_allowed_for_read("docs/../a"));
  b.read_paths = std::vector<std::string>{};
  EXPECT_FALSE(b.path_allowed_for_read("docs/a.md"));
  b.read_paths = std::vector<std::string>{"docs/*"};
  EXPECT_TRUE(b.path_allowed_for_read("docs/a.md"));
  EXPECT_FALSE(b.path_allowed_for_read("docs/../a"));
  EXPECT_TRUE(b.path_allowed_for_write("docs/x/y"));
}

TEST(BridgeUsability, EachConditionAndItsEdge) {
  // Fixed instants one second apart keep the result independent of the clock.
  const auto now = core::Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'700'000'000)));
  const auto before = core::Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'699'999'999)));
  // The plain case passes with only active set, so a default-constructed bridge must already carry
  // an approval status that allows use.
  ZelkBridge base;
  base.active = true;
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so both instants are passed in
    // as arguments.
    void (*change)(ZelkBridge&, core::Timestamp, core::Timestamp);
    bool usable;
  };
  // A bridge is still usable at the exact moment of expires_at and not one second later. A past
  // used_at blocks only together with one_time_use, and a past next_review_at only together with
  // suspend_on_overdue; the paired cases show each field alone having no effect.
  const Case cases[] = {
      {"plain", [](ZelkBridge&, core::Timestamp, core::Timestamp) {}, true},
      {"inactive", [](ZelkBridge& b, core::Timestamp, core::Timestamp) { b.active = false; }, false},
      {"pending", [](ZelkBridge& b, core::Timestamp, core::Timestamp) { b.approval_status = BridgeApprovalStatus::pending(); }, false},
      {"expires now", [](ZelkBridge& b, core::Timestamp n, core::Timestamp) { b.expires_at = n; }, true},
      {"expired", [](ZelkBridge& b, core::Timestamp, core::Timestamp p) { b.expires_at = p; }, false},
      {"one-time used", [](ZelkBridge& b, core::Timestamp, core::Timestamp p) { b.one_time_use = true; b.used_at = p; }, false},
      {"used, not one-time", [](ZelkBridge& b, core::Timestamp, core::Timestamp p) { b.used_at = p; }, true},
      {"overdue, suspending", [](ZelkBridge& b, core::Timestamp, core::Timestamp p) { b.suspend_on_overdue = true; b.next_review_at = p; }, false},
      {"overdue, not suspending", [](ZelkBridge& b, core::Timestamp, core::Timestamp p) { b.next_review_at = p; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one change cannot leak into the next.
    ZelkBridge b = base;
    c.change(b, now, before);
    EXPECT_EQ(b.is_usable(now), c.usable) << c.what;
  }
}

TEST(KnowledgeRecords, ItemDefaultsAndRefusals) {
  std::string item = fmt::format(
      R"({{"id":"k1","owner_address":{},"classification":"secret","compartments":["b","a","b"],"org_id":"o",)"
      R"("created_at":"2026-01-01T00:00:00Z"}})",
      kD1R1);
  auto k = core::record_from_json<KnowledgeItem>(item);
  ASSERT_TRUE(k) << k.error().to_string();
  EXPECT_EQ(k->lifecycle, KnowledgeLifecycle::Unspecified);
  // Compartments behave as a set: b, a, b is written as a, b. The absent name becomes null and the
  // absent lifecycle is written as unspecified.
  EXPECT_EQ(core::record_to_json(*k),
            fmt::format(R"({{"id":"k1","owner_address":{},"classification":"secret","compartments":["a","b"],)"
                        R"("org_id":"o","name":null,"created_at":"2026-01-01T00:00:00Z","lifecycle":"unspecified"}})",
                        kD1R1));
  // Lifecycle names are accepted in lower case only, so Draft is refused although the levels also
  // take a capitalised form.
  const std::pair<std::string, std::string> refusals[] = {
      {fmt::format(R"({{"id":"k","owner_address":{},"classification":"public","compartments":[],"created_at":"2026-01-01T00:00:00Z"}})", kD1R1),
       "missing field `org_id`"},
      {fmt::format(R"({{"id":"k","owner_address":{},"classification":"public","compartments":[],"org_id":"o","created_at":"2026-01-01T00:00:00Z","lifecycle":"Draft"}})", kD1R1),
       "unknown variant `Draft`, expected one of `unspecified`, `draft`, `review`, `published`, `archived`, `retracted`"},
  };
  for (const auto& [json, message] : refusals) {
    auto r = core::record_from_json<KnowledgeItem>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_TRUE(r.error().message.starts_with(message)) << r.error().to_string();
  }
}

TEST(KnowledgeRecords, PolicySetsConditionsAndPostureNames) {
  // The object is left open, and each use adds either the closing brace or more keys first. It is
  // also the prefix of the expected output, so its keys must keep the writer's order and spelling.
  std::string head = fmt::format(
      R"({{"id":"p1","source_unit_address":{},"target_unit_address":{},"max_classification":"secret","is_active":true)",
      kD1R1, kD2R1);
  auto minimal = core::record_from_json<KnowledgeSharePolicy>(head + "}");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(core::record_to_json(*minimal), head + R"(,"expires_at":null,"created_by":null})");

  auto full = core::record_from_json<KnowledgeSharePolicy>(
      head + R"(,"shared_paths":["/b","/a"],"shared_types":["spec","design","spec"],)"
             R"("shared_classifications":["secret","public"],"min_authority_level":"tool",)"
             R"("conditions":{"time_window":{"not_before":null,"not_after":"2026-01-01T00:00:00Z"}}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->min_authority_level, TrustPostureLevel::Supervised);
  // Paths keep the order given, while types and classifications are sorted and freed of
  // duplicates. The level name tool is read as Supervised and written as supervised, and a null
  // not_before is left out of the window.
  EXPECT_EQ(core::record_to_json(*full),
            head + R"(,"expires_at":null,"created_by":null,"shared_paths":["/b","/a"],"shared_types":["design","spec"],)"
                   R"("shared_classifications":["public","secret"],"min_authority_level":"supervised",)"
                   R"("conditions":{"time_window":{"not_after":"2026-01-01T00:00:00Z"}}})");

  // An empty conditions object is kept as {}, distinct from absent conditions, which leave no key.
  auto empty_conditions = core::record_from_json<KnowledgeSharePolicy>(head + R"(,"conditions":{}})");
  ASSERT_TRUE(empty_conditions);
  EXPECT_EQ(core::record_to_json(*empty_conditions), head + R"(,"expires_at":null,"created_by":null,"conditions":{}})");

  // Leaving the key out is accepted and gives an empty set, but an explicit null is a type error.
  auto null_types = core::record_from_json<KnowledgeSharePolicy>(head + R"(,"shared_types":null})");
  ASSERT_FALSE(null_types);
  EXPECT_TRUE(null_types.error().message.starts_with("invalid type: null")) << null_types.error().to_string();

  // In YAML an empty set is empty, an explicit null refused, like the JSON null.
  auto yaml = core::record_from_yaml<KnowledgeSharePolicy>(
      "id: p2\n"
      "source_unit_address: {segments: [{node_type: Department, sequence: 1}, {node_type: Role, sequence: 1}]}\n"
      "target_unit_address: {segments: [{node_type: Role, sequence: 1}, {node_type: Role, sequence: 2}]}\n"
      "max_classification: TopSecret\n"
      "is_active: True\n"
      "shared_types:\n"
      "min_authority_level: autonomous\n");
  // The bare shared_types key reads as an empty set here, unlike the bare read_paths of a bridge,
  // which reads as unset. The name autonomous maps to ContinuousInsight.
  ASSERT_TRUE(yaml) << yaml.error().to_string();
  EXPECT_TRUE(yaml->shared_types.empty());
  EXPECT_EQ(yaml->min_authority_level, TrustPostureLevel::ContinuousInsight);
  EXPECT_EQ(yaml->max_classification, ClassificationLevel::TopSecret);
}

}  // namespace
}  // namespace rudivir::zelk

namespace rudivir::zelk {
namespace {

// Held as std::string because the expected texts are joined with +, which two string literals do
// not support.
const std::string kD1R1Debug =
    "Address { segments: [AddressSegment { node_type: Department, sequence: 1 }, AddressSegment { node_type: Role, sequence: 1 }] }";
const std::string kD2R1Debug =
    "Address { segments: [AddressSegment { node_type: Department, sequence: 2 }, AddressSegment { node_type: Role, sequence: 1 }] }";

// Debug text shows unset fields as None where JSON may leave out the key, so a new field has to be
// added to the expected text here too. Levels print by their code names, such as TopSecret, but
// the approval status prints in lower case.
TEST(BridgeRecord, DebugTextListsEveryField) {
  auto b = core::record_from_json<ZelkBridge>(bridge_json(R"(,"read_paths":["docs/*"],"approval_status":"pending")"));
  ASSERT_TRUE(b);
  EXPECT_EQ(debug_text(*b),
            "ZelkBridge { id: \"b1\", role_a_address: " + kD1R1Debug + ", role_b_address: " + kD2R1Debug +
                ", bridge_type: Standing, bilateral: true, scope: None, expires_at: None, max_classification: TopSecret, active: true, created_by: None, "
            "approval_status: pending, approved_by: None, approved_at: None, lca_address: None, read_paths: "
            "Some([\"docs/*\"]), write_paths: None, review_interval_days: None, next_review_at: None, "
            "last_reviewed_at: None, suspend_on_overdue: false, one_time_use: false, used_at: None }");
  KnowledgeSharePolicy p;
  p.id = "p";
  p.source_unit_address = b->role_a_address;
  p.target_unit_address = b->role_b_address;
  p.shared_types = {"spec"};
  p.min_authority_level = TrustPostureLevel::Supervised;
  // Conditions that are present but empty must print as Some with an unset window inside, not as
  // None.
  p.conditions = KspConditions{};
  EXPECT_EQ(debug_text(p),
            "KnowledgeSharePolicy { id: \"p\", source_unit_address: " + kD1R1Debug +
                ", target_unit_address: " + kD2R1Debug + ", max_classification: Public, is_active: false, expires_at: None, created_by: None, shared_paths: [], "
            "shared_types: [\"spec\"], shared_classifications: [], min_clearance: None, min_authority_level: "
            "Some(Supervised), conditions: Some(KspConditions { time_window: None }) }");
}

}  // namespace
}  // namespace rudivir::zelk
