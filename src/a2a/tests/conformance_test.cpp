// The built-in requirement registry and conformance catalogue: self-checked
// totals, scope selection, and the catalogue rules in their precedence.
#include <gtest/gtest.h>

#include "a2a/conformance.h"
#include "a2a/validation.h"
#include "crypto/sha.h"

namespace rudivir::a2a {
namespace {

// Feeds the registry loader and the catalogue validator the built-in JSON texts, damaged copies of
// them and small handmade registries, then compares the totals or the error that comes back.
// Damaged copies come from swapping one piece of text: only the first match changes, and a piece
// that is not found fails the test, so a case cannot pass on an unedited document. The search
// strings therefore depend on the exact spacing and key order of the stored JSON, and reformatting
// it means updating them.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string kBuiltIn(CONFORMANCE_VECTORS_JSON);
const std::string kRegistry(REQUIREMENT_REGISTRY_JSON);

TEST(A2aRequirementRegistry, BuiltInRegistryLoadsWithItsDeclaredTotals) {
  auto registry = load_requirement_registry();
  ASSERT_TRUE(registry.has_value()) << registry.error().message;
  auto count = [](const std::vector<const Requirement*>& rs, RequirementLevel l) {
    return std::count_if(rs.begin(), rs.end(), [l](const Requirement* r) { return r->level == l; });
  };
  // The flag picks the selection: false gives the whole registry, true only the JSON-RPC scope.
  // The level counts below add up to each size, 114 + 11 + 4 = 129 and 93 + 9 + 4 = 106, so no row
  // falls outside the three levels.
  auto all = requirements_in_scope(*registry, false);
  auto scope = requirements_in_scope(*registry, true);
  EXPECT_EQ(all.size(), 129u);
  EXPECT_EQ(count(all, RequirementLevel::Must), 114);
  EXPECT_EQ(count(all, RequirementLevel::Should), 11);
  EXPECT_EQ(count(all, RequirementLevel::May), 4);
  EXPECT_EQ(scope.size(), 106u);
  EXPECT_EQ(count(scope, RequirementLevel::Must), 93);
  EXPECT_EQ(count(scope, RequirementLevel::Should), 9);
  EXPECT_EQ(count(scope, RequirementLevel::May), 4);
  // Byte order: a shorter id before the longer ones it begins.
  std::vector<std::string> multi;
  for (const Requirement* r : all)
    if (r->id.starts_with("CORE-MULTI-00")) multi.push_back(r->id);
  // The ids are compared in the order the selection returned them, without sorting here. 001a
  // comes before 002 because the bytes already differ at the last digit. The slice needs at least
  // three matches.
  EXPECT_EQ(std::vector<std::string>(multi.begin(), multi.begin() + 3),
            (std::vector<std::string>{"CORE-MULTI-001", "CORE-MULTI-001a", "CORE-MULTI-002"}));
  ASSERT_NE(find_requirement(*registry, "DM-SERIAL-004"), nullptr);
  EXPECT_EQ(find_requirement(*registry, "DM-SERIAL-004")->section, "5.7");
  // Lookup is case-sensitive, and an unknown id gives a null pointer rather than an error.
  EXPECT_EQ(find_requirement(*registry, "dm-serial-004"), nullptr);
}

TEST(A2aRequirementRegistry, SelfCheckAndReadingFailures) {
  struct Case {
    std::string text;
    RegistryError::Kind kind;
    std::string message;  // prefix
  };
  const std::string one_row = R"({"module":"m","id":"X-A-001","level":"MUST","section":"1","title":"t"})";
  // Wraps comma-joined rows in the smallest registry document; totals and scope are passed as
  // ready-made JSON objects.
  auto doc = [](std::string rows, std::string totals, std::string scope) {
    return R"({"target":{"requirements":[)" + rows + R"(],"totals":)" + totals + R"(,"jsonrpc_scope":)" + scope + "}}";
  };
  // The first two cases alter only a declared number, so the count derived from the rows stays
  // right and the two disagree. The last two carry a second fault to fix the order of the checks:
  // the repeated row also declares 9 where there are 2 rows, yet the duplicate is reported, and
  // the lower-case level is reported although both totals objects are empty.
  const std::vector<Case> cases = {
      {replaced(kRegistry, R"("registry": 129)", R"("registry": 130)"), RegistryError::Kind::SelfCheck,
       "registry self-check failed for registry total: derived 129 from the rows but the registry declares 130 \u2014 "
       "the denominator is not trustworthy, refusing to report"},
      {replaced(kRegistry, R"("MUST": 93)", R"("MUST": 94)"), RegistryError::Kind::SelfCheck,
       "registry self-check failed for JSON-RPC scope MUST: derived 93 from the rows but the registry declares 94"},
      {doc(one_row + "," + one_row, R"({"registry":9,"MUST":9,"SHOULD":0,"MAY":0})", R"({"total":9,"MUST":9,"SHOULD":0,"MAY":0})"),
       RegistryError::Kind::DuplicateId, "duplicate requirement id in registry: X-A-001"},
      {doc(replaced(one_row, "MUST", "must"), "{}", "{}"), RegistryError::Kind::Parse,
       "vendored requirement registry failed to parse: unknown variant `must`"},
  };
  for (const auto& c : cases) {
    auto failed = load_requirement_registry_from(c.text);
    ASSERT_FALSE(failed.has_value()) << c.message;
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
  }
  // No tags, unread keys, and tags that only resemble the scope tags keep a row in scope;
  // either scope tag alone or both take it out.
  auto row = [](std::string id, std::string extra) {
    // The priority key stands for the unread keys. As extra follows it directly, any tags must
    // start with a comma.
    return R"({"module":"m","id":")" + id + R"(","level":"MUST","section":"1","title":"t","priority":1)" + extra + "}";
  };
  const std::string rows = row("X-A-001", "") + "," + row("X-A-002", R"(,"tags":["GRPC","Rest","rest-api"])") + "," +
                           row("X-A-003", R"(,"tags":["rest","not-automatable"])") + "," +
                           row("X-A-004", R"(,"tags":["grpc"])");
  // Loading is itself the check on scope. The self-check counts the rows and compares them with
  // the declared total of 2: X-A-001 and X-A-002 stay in, X-A-003 goes out by rest and X-A-004 by
  // grpc. A tag matched without regard to case would drop X-A-002, derive 1 and fail the load.
  auto loaded = load_requirement_registry_from(
      doc(rows, R"({"registry":4,"MUST":4,"SHOULD":0,"MAY":0})", R"({"total":2,"MUST":2,"SHOULD":0,"MAY":0})"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
}

TEST(A2aConformanceVectors, BuiltInCatalogueValidatesAndItsDigestIsOfTheStoredText) {
  auto valid = validate_conformance_vectors(CONFORMANCE_VECTORS_JSON);
  ASSERT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_EQ(valid->cases.size(), 3u);
  EXPECT_EQ(valid->coverage.registry_requirement_ids.size(), 129u);
  EXPECT_EQ(valid->coverage.jsonrpc_requirement_ids.size(), 106u);
  // The three cases share one requirement id, which leaves 129 - 1 = 128 not exported. The figure
  // is taken from the whole registry, not from the 106 in scope.
  EXPECT_EQ(valid->coverage.not_exported_requirement_ids.size(), 128u);
  // The final newline and the two-space indent show that the text is kept as stored; the digest
  // covers these bytes, so a change of whitespace alone changes it.
  EXPECT_TRUE(kBuiltIn.ends_with("}\n"));
  EXPECT_NE(kBuiltIn.find("\n  \"schema_version\": \"1.0\",\n"), std::string::npos);
  EXPECT_EQ(conformance_vectors_sha256(), crypto::sha256_hex(kBuiltIn));
  // The expectations the cases state hold for our validators.
  for (const auto& c : valid->cases) {
    // Looking at the first action is enough, because the validator refuses a case that has a
    // second one.
    const auto& action = c.actions[0];
    // Any operation other than ValidateMessage goes to the artifact validator, so a new operation
    // needs its own branch here.
    const bool accepted = action.operation == ActionOperation::ValidateMessage ? validate_message(action.input).has_value()
                                                                               : validate_artifact(action.input).has_value();
    EXPECT_EQ(accepted, action.expected == ExpectedOutcome::Accepted) << c.case_id;
  }
}

TEST(A2aConformanceVectors, EachRuleFailsWithItsKind) {
  const std::string case_head = R"("case_id": "DM-SERIAL-004/empty-message")";
  struct Case {
    std::string text;
    VectorErrorKind kind;
    std::string message;  // prefix
  };
  // Several entries fix precedence. Moving the real list under x leaves cases empty, yet the
  // unknown field is reported. The entry with both a repeated case id and NOPE-001 must report the
  // duplicate, so that check runs before the requirement lookup. Versions are compared exactly, so
  // 1.0.0 does not pass for 1.0. The version entries have an empty message, which any text starts
  // with, so only their kind is really tested.
  const std::vector<Case> cases = {
      {"", VectorErrorKind::Schema, "invalid vector schema: EOF while parsing a value"},
      {"{}", VectorErrorKind::Schema, "invalid vector schema: missing field `schema_version`"},
      {replaced(kBuiltIn, case_head, case_head + R"(, "notes": "x")"), VectorErrorKind::Schema,
       "invalid vector schema: unknown field `notes`"},
      {kBuiltIn + "x", VectorErrorKind::Schema, "invalid vector schema: trailing characters"},
      {replaced(kBuiltIn, "\"validate_artifact\"", "\"validate_part\""), VectorErrorKind::Schema,
       "invalid vector schema: unknown variant `validate_part`"},
      {replaced(kBuiltIn, R"("catalogue_revision": 1)", R"("catalogue_revision": 2)"), VectorErrorKind::Version, ""},
      {replaced(kBuiltIn, R"("schema_version": "1.0")", R"("schema_version": "1.0.0")"), VectorErrorKind::Version, ""},
      {replaced(kBuiltIn, R"("wire_version": "1.0")", R"("wire_version": "1.0.1")"), VectorErrorKind::Version, ""},
      {replaced(kBuiltIn, "\"cases\": [", "\"cases\": [],\"x\": ["), VectorErrorKind::Schema, "invalid vector schema: unknown field `x`"},
      {replaced(kBuiltIn, "DM-SERIAL-004/empty-artifact", "DM-SERIAL-004/empty-message"), VectorErrorKind::DuplicateCase,
       "duplicate case id: DM-SERIAL-004/empty-message"},
      {replaced(kBuiltIn, "\"case_id\": \"DM-SERIAL-004/empty-artifact\",\n      \"requirement_id\": \"DM-SERIAL-004\"",
                "\"case_id\": \"DM-SERIAL-004/empty-message\",\n      \"requirement_id\": \"NOPE-001\""),
       VectorErrorKind::DuplicateCase, "duplicate case id: DM-SERIAL-004/empty-message"},
      {replaced(kBuiltIn, "\"requirement_id\": \"DM-SERIAL-004\"", "\"requirement_id\": \"NOPE-001\""),
       VectorErrorKind::UnknownRequirement, "unknown requirement: NOPE-001"},
      {replaced(kBuiltIn, R"("observation": "NOT_RUN")", R"("observation": "RUN")"), VectorErrorKind::Metadata,
       "inconsistent vector metadata"},
  };
  for (const auto& c : cases) {
    auto failed = validate_conformance_vectors(c.text);
    ASSERT_FALSE(failed.has_value()) << c.message;
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().message();
    EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
  }
  // Wrong version and no cases: the version rule comes first.
  std::string no_cases = kBuiltIn.substr(0, kBuiltIn.find("\"cases\": [")) + "\"cases\": []\n}\n";
  // The text was cut just before the cases key and closed again with an empty list, so it still
  // parses. With the right revision the empty list is the error; with revision 2 the version hides
  // it.
  EXPECT_EQ(validate_conformance_vectors(no_cases).error().kind, VectorErrorKind::Empty);
  EXPECT_EQ(validate_conformance_vectors(replaced(no_cases, R"("catalogue_revision": 1)", R"("catalogue_revision": 2)"))
                .error()
                .kind,
            VectorErrorKind::Version);

  // A registry that fails its self-check makes the catalogue unverifiable.
  auto broken = load_requirement_registry_from(replaced(kRegistry, R"("registry": 129)", R"("registry": 130)"));
  // The validator takes the load result itself, error included. The catalogue text is intact here,
  // so the failure can only come from the registry, whose own message is appended to the
  // validator's.
  auto unavailable = validate_conformance_vectors(kBuiltIn, broken);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().kind, VectorErrorKind::RegistryUnavailable);
  EXPECT_EQ(unavailable.error().message(), "requirement registry unavailable: " + broken.error().message);
  EXPECT_EQ(vector_error_code(unavailable.error().kind), "REGISTRY_UNAVAILABLE");
}

TEST(A2aConformanceVectors, CaseStructureRules) {
  const std::string id = "\"case_id\": \"DM-SERIAL-004/empty-message\"";
  // An empty input object alone could match in another case, so this anchor runs on to the next
  // case id and pins the edit to the action just before empty-artifact.
  const std::string input = "\"input\": {},\n          \"expected\": \"rejected\"\n        }\n      ]\n    },\n    {\n      \"case_id\": \"DM-SERIAL-004/empty-artifact\"";
  // Each text is still well-formed JSON with known fields and breaks one rule. The case id must be
  // the requirement id, a slash and a non-empty name without capitals or underscores; section and
  // family must fit the requirement; preconditions must be empty; input must be an object, not an
  // array or null; and there may not be two actions.
  const std::vector<std::string> unsound = {
      replaced(kBuiltIn, id, "\"case_id\": \"DM-SERIAL-004/\""),
      replaced(kBuiltIn, id, "\"case_id\": \"DM-SERIAL-004/Empty\""),
      replaced(kBuiltIn, id, "\"case_id\": \"DM-SERIAL-004/empty_message\""),
      replaced(kBuiltIn, id, "\"case_id\": \"DM-SERIAL-005/empty\""),
      replaced(kBuiltIn, "\"section\": \"5.7\"", "\"section\": \"5.8\""),
      replaced(kBuiltIn, "\"family\": \"data_model\"", "\"family\": \"core\""),
      replaced(kBuiltIn, "\"preconditions\": []", "\"preconditions\": [1]"),
      replaced(kBuiltIn, input, replaced(input, "\"input\": {}", "\"input\": [1]")),
      replaced(kBuiltIn, input, replaced(input, "\"input\": {}", "\"input\": null")),
      replaced(kBuiltIn, "\"actions\": [\n        {", "\"actions\": [{\"operation\":\"validate_message\",\"input\":{},\"expected\":\"accepted\"},\n        {"),
  };
  for (const auto& text : unsound) {
    auto failed = validate_conformance_vectors(text);
    ASSERT_FALSE(failed.has_value());
    // Compared in full, since parse failures open with the same words and a prefix check could
    // accept a text that was merely malformed.
    EXPECT_EQ(failed.error().message(), "invalid vector schema: unsupported case structure or semantics");
  }
  // The accepted counterpart: lower-case letters, digits and hyphens are allowed in the name after
  // the slash.
  EXPECT_TRUE(validate_conformance_vectors(replaced(kBuiltIn, id, "\"case_id\": \"DM-SERIAL-004/a-1\"")).has_value());

  // A case for another requirement needs its id out of the not-exported list too.
  const std::string extra_case = R"({"case_id":"DM-MSG-001/x","requirement_id":"DM-MSG-001","section":")";
  auto registry = load_requirement_registry().value();
  // Read from the registry because a wrong section would be refused as an unsound case, and the
  // coverage rule would never be reached.
  const std::string section = find_requirement(registry, "DM-MSG-001")->section;
  // The new case goes in front of the existing ones, hence its trailing comma.
  const std::string added = replaced(kBuiltIn, "\"cases\": [", "\"cases\": [" + extra_case + section +
                                                                    R"(","family":"data_model","preconditions":[],"setup":[],"actions":[{"operation":"validate_message","input":{},"expected":"rejected"}]},)");
  // DM-MSG-001 now has a case while still being listed as not exported, and that contradiction
  // counts as a metadata error.
  EXPECT_EQ(validate_conformance_vectors(added).error().kind, VectorErrorKind::Metadata);
  // The quoted id also occurs elsewhere, at least in the added case, and a replacement changes the
  // first match only. Starting the search at this key makes the list entry the one removed.
  const std::string not_exported = added.substr(added.find("\"not_exported_requirement_ids\""));
  // The comma goes with the id to keep the array valid, which requires that the id is not the last
  // in the list.
  const std::string trimmed = replaced(not_exported, "\"DM-MSG-001\",", "");
  EXPECT_TRUE(validate_conformance_vectors(replaced(added, not_exported, trimmed)).has_value());
}

}  // namespace
}  // namespace rudivir::a2a
