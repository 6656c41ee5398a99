/*
 * Pins the JSON form of plan events and message payloads, the envelope around a message, the
 * finite-number check and the gate for trust records. Most parsing cases are pairs of an input and
 * the expected result, which is either the value written back as JSON or the error text after
 * "error: ". Round-trip loops then write values built in C++ and read them back, which covers
 * fields the text cases leave out. Since the texts are compared exactly, field order, number
 * spelling and error wording are all part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/record.h"
#include "morvel/agent_message.h"
#include "morvel/plan_event.h"
#include "morvel/trust_record_gate.h"
#include "morvel/tests/record_cases.h"
#include "trust_directory/envelope_json.h"

namespace rudivir::morvel {
namespace {

const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Taken from the writer itself instead of being spelled out, so the same text can serve as input
// and as expected output, and the payload cases need no change when the default envelope does.
const std::string kEnvelope = core::record_to_json(trust_directory::ConstraintEnvelope{});

using testing::Case;
using testing::check_cases;
using testing::outcome;

TEST(PlanEventJson, SeventeenVariants) {
  // The names stand in the order in which the unknown-variant error lists them, so adding or
  // moving a variant changes this text.
  const std::string all_names =
      "`NodeReady`, `NodeStarted`, `NodeCompleted`, `NodeFailed`, `NodeRetrying`, `NodeHeld`, "
      "`NodeBudgetUndetermined`, `NodeBlocked`, `NodeSkipped`, `NodeFlagged`, `PlanCompleted`, `PlanFailed`, "
      "`PlanSuspended`, `PlanResumed`, `PlanCancelled`, `EnvelopeWarning`, `ModificationApplied`";
  // A variant without fields is read from its bare name or from an object holding null, and is
  // written as the bare name. One with fields takes an object or an array in field order, and is
  // written as an object. Unknown fields inside a variant are dropped, but a second key beside the
  // variant name is refused. Written output is normalised: 13:00 at +01:00 becomes 12:00Z, 95
  // becomes 95.0 for a float field, and the keys of results are sorted at both levels.
  // 18446744073709551615, the largest 64-bit unsigned value, must keep every digit.
  check_cases(plan_event_from_json,
              {
                  {R"("PlanResumed")", R"("PlanResumed")"},
                  {R"({"PlanResumed": null})", R"("PlanResumed")"},
                  {R"({"PlanResumed": {}})", "error: invalid type: map, expected unit"},
                  {R"("NodeReady")", "error: invalid type: unit variant, expected struct variant"},
                  {R"({"NodeReady": {"node_id": "a"}})", R"({"NodeReady":{"node_id":"a"}})"},
                  {R"({"NodeReady": {}})", "error: missing field `node_id`"},
                  {R"({"NodeReady": []})",
                   "error: invalid length 0, expected struct variant PlanEvent::NodeReady with 1 element"},
                  {R"({"NodeRetrying": ["a", 2, 3]})", R"({"NodeRetrying":{"node_id":"a","attempt":2,"max_attempts":3}})"},
                  {R"({"NodeRetrying": {"node_id": "a", "attempt": 2}})", "error: missing field `max_attempts`"},
                  {R"({"NodeRetrying": {"node_id": "a", "attempt": -2, "max_attempts": 3}})",
                   "error: invalid value: integer `-2`, expected usize"},
                  {R"({"NodeHeld": {"node_id": "a", "reason": "review", "zone": "held"}})",
                   "error: unknown variant `held`, expected one of `AutoApproved`, `Flagged`, `Held`, `Blocked`"},
                  {R"({"NodeHeld": {"node_id": "a", "reason": "review", "zone": {"Held": null}}})",
                   R"({"NodeHeld":{"node_id":"a","reason":"review","zone":"Held"}})"},
                  {R"({"NodeCompleted": {"node_id": "a", "output": null}})",
                   R"({"NodeCompleted":{"node_id":"a","output":null}})"},
                  {R"({"NodeCompleted": {"node_id": "a"}})", "error: missing field `output`"},
                  {R"({"NodeStarted": {"node_id": "a", "instance_id": ")" + kUuid + R"("}})",
                   R"({"NodeStarted":{"node_id":"a","instance_id":")" + kUuid + R"("}})"},
                  {R"({"NodeFailed": ["a", "boom", true]})",
                   R"({"NodeFailed":{"node_id":"a","error":"boom","retryable":true}})"},
                  {R"({"NodeReady": {"node_id": "a"}, "extra": 1})", "error: expected value"},
                  {"{}", "error: expected value"},
                  {"{1: 2}", "error: key must be a string"},
                  {"[]", "error: expected value"},
                  {R"({"NodeReady": {"node_id": "a"})", "error: EOF while parsing an object"},
                  {"", "error: EOF while parsing a value"},
                  {R"({"nodeready": {"node_id": "a"}})", "error: unknown variant `nodeready`, expected one of " + all_names},
                  {R"({"PlanFailed": {"failed_nodes": ["a", "b"], "reason": "budget"}})",
                   R"({"PlanFailed":{"failed_nodes":["a","b"],"reason":"budget"}})"},
                  {R"({"PlanFailed": {"failed_nodes": null, "reason": "budget"}})",
                   "error: invalid type: null, expected a sequence"},
                  {R"({"PlanCompleted": {"results": {"b": 1, "a": {"y": 2, "x": 18446744073709551615}}}})",
                   R"({"PlanCompleted":{"results":{"a":{"x":18446744073709551615,"y":2},"b":1}}})"},
                  {R"({"ModificationApplied": {"modification_type": "add_node", "timestamp": "2025-01-31T13:00:00+01:00"}})",
                   R"({"ModificationApplied":{"modification_type":"add_node","timestamp":"2025-01-31T12:00:00Z"}})"},
                  {R"({"EnvelopeWarning": {"node_id": "a", "dimension": "financial", "usage_pct": 95, "zone": "Flagged"}})",
                   R"({"EnvelopeWarning":{"node_id":"a","dimension":"financial","usage_pct":95.0,"zone":"Flagged"}})"},
                  {R"({"NodeReady": {"node_id": "a", "note": [1, 2]}})", R"({"NodeReady":{"node_id":"a"}})"},
                  {R"({"NodeReady": {"node_id": "a"}} x)", "error: trailing characters"},
              });
  // Every kind written reads back equal.
  auto id = core::Uuid::parse(kUuid).value();
  // Parses text that is known to be valid; value() is taken without a check, so a typing error in
  // a literal fails the test instead of passing unnoticed.
  auto json = [](std::string_view t) { return core::JsonText::parse(t).value(); };
  namespace pe = plan_event;
  // Holds each of the 17 kinds once, so a new kind has to be added here by hand. Some values sit
  // at edges: UINT64_MAX as an attempt limit, a null result, one nanosecond in a timestamp, and
  // failed nodes listed as b, a, whose order must survive.
  for (const PlanEvent& event : std::vector<PlanEvent>{
           pe::NodeReady{"a"}, pe::NodeStarted{"a", id}, pe::NodeCompleted{"a", json(R"({"k":[1,2]})")},
           pe::NodeFailed{"a", "e", true}, pe::NodeRetrying{"a", 1, UINT64_MAX},
           pe::NodeHeld{"a", "r", zelk::GradientZone::Held}, pe::NodeBudgetUndetermined{"a"},
           pe::NodeBlocked{"a", "financial", "over"}, pe::NodeSkipped{"a", "r"}, pe::NodeFlagged{"a", "r"},
           pe::PlanCompleted{{{"a", json("null")}}}, pe::PlanFailed{{"b", "a"}, "r"}, pe::PlanSuspended{},
           pe::PlanResumed{}, pe::PlanCancelled{}, pe::EnvelopeWarning{"a", "temporal", 0.85, zelk::GradientZone::Flagged},
           pe::ModificationApplied{"add_node", core::Timestamp{1738324800, 1}}}) {
    auto back = plan_event_from_json(to_json(event));
    // Has to be an ASSERT, since the next check dereferences back and may not run on a failed
    // parse.
    ASSERT_TRUE(back.has_value()) << to_json(event);
    EXPECT_EQ(*back, event) << to_json(event);
  }

  // The array form also works with an enum inside it. The zone is Blocked on purpose: kind must
  // name the event, NodeHeld, and not be confused with the NodeBlocked event.
  auto held = plan_event_from_json(R"({"NodeHeld":["a","r","Blocked"]})");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(kind(*held), "NodeHeld");
  EXPECT_TRUE(is_governance_critical(*held));
  EXPECT_FALSE(is_governance_critical(PlanEvent{plan_event::PlanResumed{}}));
}

// Gives a usage record in exactly the form the writer produces, with floats spelled 0.0 and the
// fields in written order, so one text fits both sides of a case. spent is pasted in unquoted and
// must therefore be a valid JSON number.
std::string snapshot(std::string spent = "0.0") {
  return R"({"financial_spent":)" + spent + R"(,"actions_executed":0,"elapsed_seconds":0.0,"messages_sent":0})";
}

TEST(MessagePayloadJson, VariantsAndRecords) {
  // In object form an optional field may be absent or null, and is then left out of the output, as
  // with progress_pct and deadline. The array form allows no such gap: four elements for
  // Delegation fail because five are needed. Reading stops at the first fault, so an empty
  // Delegation followed by a second key reports the missing task_description, while a valid System
  // followed by one reports the extra key as "expected value". Variant names match by exact
  // spelling: budget_alert is refused where BudgetAlert is accepted. Keys of context_snapshot and
  // of the result object come back sorted, b and a as a and b.
  check_cases(
      message_payload_from_json,
      {
          {R"({"Status": {"phase": "analyzing", "resource_usage": )" + snapshot() + "}}",
           R"({"Status":{"phase":"analyzing","resource_usage":)" + snapshot() + "}}"},
          // The array form needs all three fields, progress first.
          {R"({"Status": ["analyzing"]})", R"(error: invalid type: string "analyzing", expected f64)"},
          {R"({"Status": [null, "analyzing"]})", "error: invalid length 2, expected struct StatusPayload with 3 elements"},
          {R"({"Status": [50.0, "p", )" + snapshot() + "]}",
           R"({"Status":{"progress_pct":50.0,"phase":"p","resource_usage":)" + snapshot() + "}}"},
          {R"({"Status": {"progress_pct": null, "phase": "p", "resource_usage": )" + snapshot() + "}}",
           R"({"Status":{"phase":"p","resource_usage":)" + snapshot() + "}}"},
          {R"({"Status": {"phase": "p", "resource_usage": {"financial_spent": 0, "actions_executed": -1, "elapsed_seconds": 0, "messages_sent": 0}}})",
           "error: invalid value: integer `-1`, expected u64"},
          {R"({"System": "HeartbeatRequest"})", R"({"System":"HeartbeatRequest"})"},
          {R"({"System": {"HeartbeatRequest": null}})", R"({"System":"HeartbeatRequest"})"},
          {R"({"System": {"HeartbeatRequest": {}}})", "error: invalid type: map, expected unit"},
          {R"({"System": "ChannelClosing"})", "error: invalid type: unit variant, expected struct variant"},
          {R"({"System": {"ChannelClosing": []}})",
           "error: invalid length 0, expected struct variant SystemPayload::ChannelClosing with 1 element"},
          {R"({"System": {"Shutdown": null}})",
           "error: unknown variant `Shutdown`, expected one of `TerminationNotice`, `EnvelopeViolation`, "
           "`HeartbeatRequest`, `HeartbeatResponse`, `ChannelClosing`"},
          {R"({"System": {"HeartbeatResponse": {"instance_id": ")" + kUuid + R"("}}})",
           R"({"System":{"HeartbeatResponse":{"instance_id":")" + kUuid + R"("}}})"},
          {R"("Status")", "error: invalid type: unit variant, expected newtype variant"},
          {R"("Gossip")",
           "error: unknown variant `Gossip`, expected one of `Delegation`, `Status`, `Clarification`, `Completion`, "
           "`Escalation`, `System`"},
          {R"({"Delegation": {}, "Status": {}})", "error: missing field `task_description`"},
          {R"({"System": "HeartbeatRequest", "Status": {}})", "error: expected value"},
          {R"({"Escalation": {"severity": "budget_alert", "problem_description": "p", "attempted_mitigations": []}})",
           "error: unknown variant `budget_alert`, expected one of `Blocked`, `Warning`, `BudgetAlert`, `Critical`"},
          {R"({"Escalation": {"severity": "BudgetAlert", "problem_description": "p", "attempted_mitigations": [], "note": 1}})",
           R"({"Escalation":{"severity":"BudgetAlert","problem_description":"p","attempted_mitigations":[]}})"},
          {R"({"Delegation": {"task_description": "t", "context_snapshot": {"b": 1, "a": [true]}, "envelope": )" +
               kEnvelope + R"(, "deadline": null, "priority": "High"}})",
           R"({"Delegation":{"task_description":"t","context_snapshot":{"a":[true],"b":1},"envelope":)" + kEnvelope +
               R"(,"priority":"High"}})"},
          {R"({"Delegation": ["t", {}, )" + kEnvelope + R"(, "2025-01-31T13:00:00+01:00"]})",
           "error: invalid length 4, expected struct DelegationPayload with 5 elements"},
          {R"({"Delegation": {"task_description": "t", "context_snapshot": {}, "envelope": )" + kEnvelope +
               R"(, "priority": "Urgent"}})",
           "error: unknown variant `Urgent`, expected one of `Low`, `Normal`, `High`, `Critical`"},
          {R"({"Clarification": {"question": "q", "options": ["a", "b"], "blocking": true, "is_response": false}})",
           R"({"Clarification":{"question":"q","options":["a","b"],"blocking":true,"is_response":false}})"},
          {R"({"Completion": {"result": {"z": 1, "a": 2}, "context_updates": {}, "resource_consumed": )" + snapshot() +
               R"(, "success": false, "error_detail": "e"}})",
           R"({"Completion":{"result":{"a":2,"z":1},"context_updates":{},"resource_consumed":)" + snapshot() +
               R"(,"success":false,"error_detail":"e"}})"},
          {R"({"Completion": {"result": 1, "context_updates": [], "resource_consumed": )" + snapshot() +
               R"(, "success": true}})",
           "error: invalid type: sequence, expected a map"},
          {"5", "error: expected value"},
      });
}

TEST(MessageEnvelopeJson, WrittenFormAndRoundTrip) {
  auto id = core::Uuid::parse(kUuid).value();
  // Only the required parts are filled in first. correlation_id and ttl stay unset, and the text
  // below shows that unset optional fields are left out and not written as null.
  MessageEnvelope m;
  m.message_id = id;
  m.from = id;
  m.to = id;
  m.payload = SystemPayload{system_payload::HeartbeatRequest{}};
  // 1738324800 seconds after the epoch is 2025-01-31T12:00:00Z, and with zero nanoseconds no
  // fraction is written.
  m.sent_at = core::Timestamp{1738324800, 0};
  EXPECT_EQ(to_json(m), R"({"message_id":")" + kUuid + R"(","from":")" + kUuid + R"(","to":")" + kUuid +
                            R"(","payload":{"System":"HeartbeatRequest"},"sent_at":"2025-01-31T12:00:00Z"})");
  m.correlation_id = id;
  // 30 seconds and 5 nanoseconds are written as an object with secs and nanos, not as one number.
  m.ttl = *core::Duration::from_parts(30, 5);
  // 120,000,000 nanoseconds are 0.12 seconds, written with three digits as .120.
  m.sent_at.nanos = 120'000'000;
  const std::string full = to_json(m);
  // The two closing braces are part of the search text: they end the ttl object and the envelope,
  // which proves that ttl comes last.
  EXPECT_NE(full.find(R"("sent_at":"2025-01-31T12:00:00.120Z","ttl":{"secs":30,"nanos":5}})"), std::string::npos);
  EXPECT_NE(full.find(R"(","correlation_id":")"), std::string::npos);

  auto json = [](std::string_view t) { return core::JsonText::parse(t).value(); };
  // Every payload type appears at least once, and System twice with variants that carry text. The
  // values favour what a lossy path would damage: UINT64_MAX as a message count, a deadline with 5
  // nanoseconds, a null result, and options or error_detail left unset.
  std::vector<MessagePayload> payloads = {
      DelegationPayload{"t", {{"k", json("[1]")}}, {}, core::Timestamp{5, 5}, Priority::Critical},
      StatusPayload{0.5, "p", {1.5, 2, 3.25, UINT64_MAX}},
      ClarificationPayload{"q", std::nullopt, true, true},
      CompletionPayload{json("null"), {{"u", json(R"({"a":1})")}}, {}, true, std::nullopt},
      EscalationPayload{EscalationSeverity::Blocked, "p", {"m1"}, "s", "financial"},
      SystemPayload{system_payload::EnvelopeViolation{"d", "x"}},
      SystemPayload{system_payload::TerminationNotice{"r"}},
  };
  for (const MessagePayload& p : payloads) {
    // Only the payload changes from round to round. The correlation_id, ttl and fraction set above
    // stay in m, so these are carried through the round trip with each payload too.
    m.payload = p;
    auto back = message_envelope_from_json(to_json(m));
    // Prints the text and the parse error when reading fails, and stops before back is
    // dereferenced.
    ASSERT_TRUE(back.has_value()) << to_json(m) << "\n" << back.error().to_string();
    EXPECT_EQ(*back, m) << to_json(m);
  }
  // Both to and sent_at are absent, and the error names to, the earlier of them in written order.
  EXPECT_EQ(outcome(message_envelope_from_json, R"({"message_id":")" + kUuid + R"(","from":")" + kUuid +
                                                    R"(","payload":{"System":"HeartbeatRequest"}})"),
            "error: missing field `to`");
}

// JSON has no spelling for NaN or infinity, so such values have to be caught by validate before
// anything is written. The error names the field at fault, without the payload or record that
// holds it.
TEST(MessagePayload, NonFiniteFloatsAreRefusedBeforeWriting) {
  const double nan = std::nan("");
  EXPECT_EQ(validate(MessagePayload{StatusPayload{nan, "p", {}}}).error(), "progress_pct must be finite");
  // An absent progress_pct passes, so the check goes on into the usage record and finds the NaN in
  // its first field.
  EXPECT_EQ(validate(MessagePayload{StatusPayload{std::nullopt, "p", {nan, 0, 0, 0}}}).error(),
            "financial_spent must be finite");
  // Infinity is refused like NaN. It stands third in the record, which is elapsed_seconds; the
  // second and fourth fields are integer counts.
  EXPECT_EQ(validate(MessagePayload{CompletionPayload{{}, {}, {0, 0, INFINITY, 0}, true, {}}}).error(),
            "elapsed_seconds must be finite");
  // The finite counterpart, which shows that validate does not simply refuse every Status payload.
  EXPECT_TRUE(validate(MessagePayload{StatusPayload{50.0, "p", {1, 0, 2, 0}}}).has_value());
}

// These names are the same as the variant names in the JSON form, so a change on one side would
// make the two differ.
TEST(DisplayNames, PriorityAndSeverity) {
  EXPECT_EQ(to_string(Priority::Low), "Low");
  EXPECT_EQ(to_string(Priority::Normal), "Normal");
  EXPECT_EQ(to_string(Priority::High), "High");
  EXPECT_EQ(to_string(Priority::Critical), "Critical");
  EXPECT_EQ(to_string(EscalationSeverity::Blocked), "Blocked");
  EXPECT_EQ(to_string(EscalationSeverity::Warning), "Warning");
  EXPECT_EQ(to_string(EscalationSeverity::BudgetAlert), "BudgetAlert");
  EXPECT_EQ(to_string(EscalationSeverity::Critical), "Critical");
}

// The gate's checks run in a fixed order: the text must parse, be an object, have alg_id at the
// top level, hold a string there, and name an active token. The kind changes only the noun in the
// messages, such as record, attestation or lineage.
TEST(TrustRecordGate, ChecksInOrderWithTheKindsWords) {
  struct GateCase {
    TrustRecordKind kind;
    std::string json;
    std::string message;  // empty: passes
  };
  // An alg_id inside a nested object does not count as present, while null does count and is then
  // refused for its type. Tokens are compared as they stand: upper case or a trailing space makes
  // qorv-v1 unregistered, and the token is quoted back unchanged. A token that is not active is
  // described in one of three ways, as reserved-unregistered, reserved or unregistered. Other
  // fields, such as x, do not matter to the gate as long as the text is valid JSON; the bare word
  // NaN is not.
  const std::vector<GateCase> cases = {
      {TrustRecordKind::DelegationRecord, R"({"alg_id":"qorv-v1","x":1})", ""},
      {TrustRecordKind::DelegationRecord, R"({"x":NaN})", "invalid record dict: "},
      {TrustRecordKind::AuditAnchor, "[1]", "anchor dict must be a JSON object"},
      {TrustRecordKind::DelegationRecord, R"({"nested":{"alg_id":"qorv-v1"}})",
       "missing alg_id: every L2 record dict must carry a top-level alg_id"},
      {TrustRecordKind::GenesisRecord, "{}", "missing alg_id: every L2 record dict must carry a top-level alg_id"},
      {TrustRecordKind::CapabilityAttestation, "{}",
       "missing alg_id: every L2 attestation dict must carry a top-level alg_id"},
      {TrustRecordKind::ConstraintEnvelope, "{}", "missing alg_id: every L2 envelope dict must carry a top-level alg_id"},
      {TrustRecordKind::LineageChain, "{}", "missing alg_id: every L2 lineage dict must carry a top-level alg_id"},
      {TrustRecordKind::LineageChain, R"({"alg_id":1})", "alg_id must be a string"},
      {TrustRecordKind::LineageChain, R"({"alg_id":null})", "alg_id must be a string"},
      {TrustRecordKind::LineageChain, R"({"alg_id":["qorv-v1"]})", "alg_id must be a string"},
      {TrustRecordKind::DelegationRecord, R"({"alg_id":"qorv-v2"})",
       R"(unsupported-algorithm: "qorv-v2" is reserved-unregistered; active tokens are ["qorv-v1"])"},
      {TrustRecordKind::CapabilityAttestation, R"({"alg_id":"qorv-v1.1"})",
       R"(unsupported-algorithm: "qorv-v1.1" is reserved; active tokens are ["qorv-v1"])"},
      {TrustRecordKind::DelegationRecord, R"({"alg_id":"QORV-V1"})",
       R"(unsupported-algorithm: "QORV-V1" is unregistered; active tokens are ["qorv-v1"])"},
      {TrustRecordKind::DelegationRecord, R"({"alg_id":"qorv-v1 "})",
       R"(unsupported-algorithm: "qorv-v1 " is unregistered; active tokens are ["qorv-v1"])"},
      {TrustRecordKind::DelegationRecord, R"({"alg_id":""})",
       R"(unsupported-algorithm: "" is unregistered; active tokens are ["qorv-v1"])"},
  };
  for (const GateCase& c : cases) {
    auto r = check_trust_record_dict(c.kind, c.json);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the expectation fails, so r.error() is not
      // touched while r holds a value.
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error();
      // A passing record has no error, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.json;
    // An expected text ending in a colon and a space is only a prefix, because the parser's own
    // detail follows it. The other texts must match in full.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message) << c.json;
    }
  }
  // Here each kind goes by its full name, such as delegation record or lineage chain, and not by
  // the short noun used in the missing alg_id messages.
  EXPECT_EQ(deserialize_failure(TrustRecordKind::DelegationRecord, "m"), "cannot deserialize delegation record: m");
  EXPECT_EQ(deserialize_failure(TrustRecordKind::GenesisRecord, "m"), "cannot deserialize genesis record: m");
  EXPECT_EQ(deserialize_failure(TrustRecordKind::LineageChain, "m"), "cannot deserialize lineage chain: m");
  EXPECT_EQ(child_verification_failure("bad"), "aggregate child re-verification failed: bad");
}

}  // namespace
}  // namespace rudivir::morvel
