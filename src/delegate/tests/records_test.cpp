/*
 * Checks how the role, identity, capability and enumeration records are read, written and dumped.
 * Most cases read JSON text into a record and compare the rewritten JSON or the debug text with an
 * exact string. Several give one value in different input forms, such as object or array, or a
 * UUID in different spellings, and expect the same record. Refusals pin the error message, by
 * prefix for roles.
 */
#include <gtest/gtest.h>

#include <string>

#include "delegate/capability.h"
#include "delegate/debug.h"
#include "delegate/identity.h"
#include "delegate/ids.h"
#include "delegate/role.h"
#include "delegate/states.h"

namespace rudivir::delegate {
namespace {

// Lower case with hyphens is the spelling the writer produces, so this text can also serve as
// expected output.
constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Builds a role's JSON with one part replaced at a time. role_id is inserted between quotes,
// whereas lifecycle and domain are inserted as raw JSON, so a lifecycle string has to bring its
// own quotes.
std::string role_json(std::string_view role_id = kUuid, std::string_view lifecycle = "\"Active\"",
                      std::string_view domain = R"({"segments":[{"node_type":"Department","sequence":1},)"
                                                R"({"node_type":"Role","sequence":2}]})") {
  // Keys stand in the writer's order without spaces, so the text is also the expected result of a
  // round trip. LlmCall appears twice on purpose: the capability list keeps order and duplicates.
  return std::string(R"({"role_id":")") + std::string(role_id) + R"(","display_name":"Analyst","scope":{"domain":)" +
         std::string(domain) + R"(,"capabilities":{"capabilities":["LlmCall","FileRead","LlmCall"]}},"lifecycle":)" +
         std::string(lifecycle) + "}";
}

TEST(RoleRecord, JsonRoundTripAndDebugDump) {
  auto role = core::record_from_json<Role>(role_json());
  ASSERT_TRUE(role) << role.error().to_string();
  EXPECT_EQ(core::record_to_json(*role), role_json());
  EXPECT_EQ(debug_text(*role),
            "Role { role_id: RoleId(67e55044-10b1-426f-9247-bb680e5fe0c8), display_name: \"Analyst\", "
            "scope: RoleScope { domain: Address { segments: [AddressSegment { node_type: Department, sequence: 1 }, "
            "AddressSegment { node_type: Role, sequence: 2 }] }, capabilities: CapabilitySet { capabilities: "
            "[LlmCall, FileRead, LlmCall] } }, lifecycle: Active }");
  // Upper-case and braced UUID texts read to the same identifier.
  std::string upper(kUuid);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Wraps the upper-case UUID in braces; both differences are accepted in one read.
  auto braced = core::record_from_json<Role>(role_json("{" + upper + "}"));
  ASSERT_TRUE(braced) << braced.error().to_string();
  EXPECT_EQ(braced->role_id, role->role_id);
  // The array form of the same values.
  auto from_array = core::record_from_json<Role>(
      std::string("[\"") + std::string(kUuid) +
      R"(","Analyst",[{"segments":[{"node_type":"Role","sequence":1}]},[[]]],{"Draft":null}])");
  // Arrays are matched by position at each level: the scope is [domain, capabilities], and [[]] is
  // a capability set whose single member is an empty list. The lifecycle uses the object form
  // {"Draft":null}.
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(from_array->lifecycle, RoleLifecycleState::Draft);
  // A single Role segment with sequence 1 prints as R1.
  EXPECT_EQ(from_array->scope.domain.to_string(), "R1");
}

// Each row breaks one rule: UUID text, variant name, address grammar, value type, array length,
// required key or record shape. A row with several problems shows which is reported first:
// {"role_id":5} fails on the type before the other keys are missed.
TEST(RoleRecord, Refusals) {
  struct Case {
    std::string json;
    std::string_view prefix;
  } cases[] = {
      {role_json("not-a-uuid"), "UUID parsing failed: "},
      {role_json(kUuid, "\"active\""),
       "unknown variant `active`, expected one of `Draft`, `Active`, `Suspended`, `Retired`"},
      {role_json(kUuid, "\"Active\"", R"({"segments":[{"node_type":"Team","sequence":1}]})"),
       "Team (T) segment must be immediately followed by a Role (R) segment"},
      {role_json(kUuid, "\"Active\"", R"({"segments":[]})"), "address must contain at least one segment"},
      {R"({"role_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {std::string("[\"") + std::string(kUuid) + "\",\"x\"]", "invalid length 2, expected struct Role with 4 elements"},
      {R"({"display_name":"x"})", "missing field `role_id`"},
      {R"("role")", "invalid type: string \"role\", expected struct Role"},
  };
  for (const auto& c : cases) {
    auto r = core::record_from_json<Role>(c.json);
    ASSERT_FALSE(r) << c.json;
    // A prefix is enough because the detail after "UUID parsing failed: " is left open.
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    // Each refusal must carry a line number other than 0, including those raised by the address
    // rules and not by JSON syntax.
    EXPECT_NE(r.error().line, 0u) << c.json;
  }
  auto bad_cap = core::record_from_json<CapabilitySet>(R"({"capabilities":["Fly"]})");
  ASSERT_FALSE(bad_cap);
  // The message lists the accepted names in a fixed order, so adding or moving a capability
  // changes this text.
  EXPECT_EQ(bad_cap.error().message,
            "unknown variant `Fly`, expected one of `LlmCall`, `ToolCall`, `ExternalApiCall`, `FileRead`, "
            "`FileWrite`, `DatabaseRead`, `DatabaseWrite`, `Delegation`, `CodeExecution`, `TrustManagement`");
}

TEST(DelegateEnums, BareAndLongFormsAndTheLinearSuccessor) {
  // Comparing an expected directly with a value is true only when the read succeeded and the
  // values match.
  EXPECT_EQ(core::record_from_json<RoleLifecycleState>(R"("Suspended")"), RoleLifecycleState::Suspended);
  EXPECT_EQ(core::record_from_json<RoleLifecycleState>(R"({"Suspended":null})"), RoleLifecycleState::Suspended);
  EXPECT_EQ(core::record_to_json(LifecycleState::PostureGraded), R"("PostureGraded")");
  EXPECT_EQ(core::record_from_json<IntentSource>(R"("System")"), IntentSource::System);
  // Lower case is refused, as variant names are matched exactly.
  EXPECT_FALSE(core::record_from_json<IntentSource>(R"("agent")"));
  EXPECT_EQ(legal_next(LifecycleState::Proposed), LifecycleState::Instantiated);
  EXPECT_EQ(legal_next(LifecycleState::Retired), LifecycleState::Archived);
  // The last state has no successor; legal_next returns early, since adding 1 to Archived would
  // give a value outside the enumeration.
  EXPECT_EQ(legal_next(LifecycleState::Archived), std::nullopt);
  // "tool" is accepted as another spelling on input, but the posture is written as "supervised",
  // so the text does not survive a round trip.
  EXPECT_EQ(core::record_to_json(*core::record_from_json<PostureLevel>(R"("tool")")), R"("supervised")");
}

TEST(IdentityRecords, FormsOfThePrincipalVoiceAndIdentity) {
  // A record with one member can be read from an array of one value, and is written back as an
  // object.
  auto p = core::record_from_json<Principal>(R"(["agent-1"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(core::record_to_json(*p), R"({"agent_id":"agent-1"})");
  EXPECT_EQ(debug_text(*p), R"(Principal { agent_id: AgentId("agent-1") })");
  // The unknown key "x" is skipped. The arrow does not check for failure, so this line depends on
  // the read succeeding.
  EXPECT_EQ(core::record_from_json<Principal>(R"({"agent_id":"a","x":[1]})")->agent_id, "a");
  EXPECT_EQ(core::record_from_json<Principal>("{}").error().message, "missing field `agent_id`");

  // Both members are optional, so an empty object reads as two absent values, which are then
  // written as null.
  auto voice = core::record_from_json<VoiceAttrs>("{}");
  ASSERT_TRUE(voice);
  EXPECT_EQ(core::record_to_json(*voice), R"({"display_name":null,"attribution":null})");
  EXPECT_EQ(debug_text(*voice), "VoiceAttrs { display_name: None, attribution: None }");
  // Only role_ref is given; unlike the members inside it, the voice object itself is required.
  EXPECT_EQ(core::record_from_json<RoleBinding>(std::string(R"({"role_ref":")") + std::string(kUuid) + "\"}")
                .error()
                .message,
            "missing field `voice`");

  // The same UUID as kUuid, as 32 upper-case digits without hyphens.
  std::string upper_id = "67E5504410B1426F9247BB680E5FE0C8";
  auto identity = core::record_from_json<DelegateIdentity>(R"({"delegate_id":"urn:uuid:)" + std::string(kUuid) +
                                                           R"(","sovereign_ref":"s","role_binding_ref":"b",)"
                                                           R"("genesis_ref":"g"})");
  ASSERT_TRUE(identity) << identity.error().to_string();
  // The urn:uuid: prefix is accepted on input and dropped on output.
  EXPECT_EQ(core::record_to_json(*identity), R"({"delegate_id":")" + std::string(kUuid) +
                                                 R"(","sovereign_ref":"s","role_binding_ref":"b","genesis_ref":"g"})");
  EXPECT_EQ(debug_text(identity->delegate_id), "DelegateId(" + std::string(kUuid) + ")");
  auto simple = core::record_from_json<DelegateId>("\"" + upper_id + "\"");
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->value, identity->delegate_id.value);
  auto short_array = core::record_from_json<DelegateIdentityMetadata>(R"(["org"])");
  // An array that is too short is refused outright; missing positions are not filled in.
  EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct DelegateIdentityMetadata with 3 elements");
}

}  // namespace
}  // namespace rudivir::delegate
