/*
 * Pins the JSON forms of agent specs, instances, states, plans and suspension records, together
 * with the state machines and the plan operations. Most tests hand a reader and a table of pairs
 * to check_cases: an input text, then either the text written back from the record read or "error:
 * " with the exact message. Records read from an object or from an array in field order, but are
 * written in one form only. The text helpers build inputs around one default envelope, and the
 * last tests go the other way, from filled records to text and back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/record.h"
#include "morvel/agent_state.h"
#include "morvel/plan.h"
#include "morvel/tests/record_cases.h"
#include "trust_directory/envelope_json.h"

namespace rudivir::morvel {
namespace {

// Written by the library rather than typed out, so the expected texts follow the envelope's own
// format.
const std::string kEnvelope = core::record_to_json(trust_directory::ConstraintEnvelope{});
const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Replaces every "E" token (a JSON string holding E) with the default envelope.
std::string envelope_in(std::string text) {
  // The match includes both quotes, so the envelope goes in as an object and not as a string. The
  // search resumes at the start of the inserted text, so the loop would never end if the envelope
  // itself contained this token.
  for (auto at = text.find("\"E\""); at != std::string::npos; at = text.find("\"E\"", at))
    text.replace(at, 3, kEnvelope);
  return text;
}

using testing::Case;
using testing::check_cases;
using testing::outcome;

// The extra text lands just before the closing brace, so it must bring its own leading comma. A
// field already in the base becomes a duplicate this way.
std::string spec_text(std::string extra = "") {
  return envelope_in(R"({"spec_id":"s","name":"n","description":"","capabilities":[],"tool_ids":[],"envelope":"E")" +
                     extra + "}");
}

TEST(AgentSpecJson, ReadsBothFormsAndRefusesWithTheReaderTexts) {
  // The base is already in written form, so it serves both as an input and as the expected output.
  const std::string base = spec_text();
  // Unknown fields are dropped, and a null optional field is left out when written. Arrays may
  // stop after the sixth element, the last required one; five give "invalid length 5". When
  // several fields are missing, the first in field order is named: without spec_id and
  // description, the error names spec_id. A repeated field is refused before its value is looked
  // at, so a second tool_ids holding null is a duplicate, not a type error. Inside metadata,
  // though, the later of two equal keys wins.
  check_cases(agent_spec_from_json,
              {
                  {base, base},
                  {spec_text(R"(,"extra":[1,{"a":null}])"), base},
                  {spec_text(R"(,"max_lifetime":0.5,"max_children":3,"max_depth":null)"),
                   spec_text(R"(,"max_lifetime":0.5,"max_children":3)")},
                  {spec_text(R"(,"max_lifetime":3600)"), spec_text(R"(,"max_lifetime":3600.0)")},
                  {spec_text(R"(,"max_lifetime":90.5,"metadata":{"model":"m","n":{"b":1,"a":2},"n":18446744073709551615})"),
                   spec_text(R"(,"max_lifetime":90.5,"metadata":{"model":"m","n":18446744073709551615})")},
                  {envelope_in(R"(["s","n","",[],[],"E"])"), base},
                  {envelope_in(R"(["s","n","",[],[],"E",null,null,7,["k"],[],{}])"),
                   spec_text(R"(,"max_depth":7,"required_context_keys":["k"])")},
                  {envelope_in(R"({"name":"n","capabilities":[],"tool_ids":[],"envelope":"E"})"),
                   "error: missing field `spec_id`"},
                  {envelope_in(R"({"spec_id":"s","name":"n","capabilities":[],"tool_ids":[],"envelope":"E"})"),
                   "error: missing field `description`"},
                  {spec_text(R"(,"name":"again")"), "error: duplicate field `name`"},
                  {spec_text(R"(,"max_lifetime":-1)"),
                   "error: duration seconds must be finite, non-negative and representable as a Duration (got -1)"},
                  {spec_text(R"(,"max_lifetime":1e30)"),
                   "error: duration seconds must be finite, non-negative and representable as a Duration (got "
                   "1000000000000000000000000000000)"},
                  {spec_text(R"(,"max_lifetime":"1")"), R"(error: invalid type: string "1", expected f64)"},
                  {spec_text(R"(,"max_depth":-1)"), "error: invalid value: integer `-1`, expected usize"},
                  {spec_text(R"(,"max_depth":2.0)"), "error: invalid type: floating point `2.0`, expected usize"},
                  {spec_text(R"(,"tool_ids":null)"), "error: duplicate field `tool_ids`"},
                  {envelope_in(R"({"spec_id":null,"name":"n","description":"","capabilities":[],"tool_ids":[],"envelope":"E"})"),
                   "error: invalid type: null, expected a string"},
                  {spec_text(R"(,"metadata":[])"), "error: invalid type: sequence, expected a map"},
                  {R"(["s","n","",[],[]])", "error: invalid length 5, expected struct AgentSpec with 12 elements"},
                  {R"("x")", R"(error: invalid type: string "x", expected struct AgentSpec)"},
              });
}

TEST(AgentSpecJson, LifetimeRoundsToTheNearestNanosecond) {
  auto half = agent_spec_from_json(spec_text(R"(,"max_lifetime":0.5)"));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->max_lifetime, core::Duration::from_millis(500));
  // This is a tenth of a nanosecond, which rounds down to zero and is accepted rather than
  // refused.
  auto tiny = agent_spec_from_json(spec_text(R"(,"max_lifetime":1e-10)"));
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->max_lifetime, core::Duration::zero());
  // In decimal this is a tie between one and two nanoseconds past the second, but the nearest
  // double lies just under it, so the result is one.
  auto ns = agent_spec_from_json(spec_text(R"(,"max_lifetime":1.0000000015)"));
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(ns->max_lifetime, core::Duration::from_parts(1, 1));  // 1.0000000015 is a little below it
}

// A variant without fields is written as a bare string and also read from an object with null
// under its name, but not from an empty object. A variant with fields needs an object or an array
// under its name; its bare name is refused.
TEST(AgentStateJson, ExternallyTaggedVariants) {
  // The written form of the id, with hyphens. The cases without hyphens, in braces and with the
  // urn prefix must all come out like this.
  const std::string hold = R"({"Waiting":{"reason":{"HumanApprovalHold":{"hold_id":")" + kUuid + R"("}}}})";
  // A result of null counts as present, while an empty object lacks the field. Keys inside a
  // result are sorted on writing and the later duplicate wins, yet a duplicate field of the
  // variant itself is an error. Too few array elements give a length error, too many give
  // "trailing characters". A second variant name beside the first is refused, even when both would
  // be valid alone.
  check_cases(agent_state_from_json,
              {
                  {R"("Pending")", R"("Pending")"},
                  {R"({"Pending": null})", R"("Pending")"},
                  {R"({"Pending": {}})", "error: invalid type: map, expected unit"},
                  {R"("Paused")",
                   "error: unknown variant `Paused`, expected one of `Pending`, `Running`, `Waiting`, `Completed`, "
                   "`Failed`, `Terminated`"},
                  {R"("Waiting")", "error: invalid type: unit variant, expected struct variant"},
                  {R"({"Waiting": {"reason": "ChildAgent"}})", R"({"Waiting":{"reason":"ChildAgent"}})"},
                  {hold, hold},
                  {R"({"Waiting":{"reason":{"HumanApprovalHold":{"hold_id":"67e5504410b1426f9247bb680e5fe0c8"}}}})",
                   hold},
                  {R"({"Waiting":{"reason":{"HumanApprovalHold":{"hold_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}}}})",
                   hold},
                  {R"({"Waiting":{"reason":{"HumanApprovalHold":{"hold_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}}}})",
                   hold},
                  {R"({"Waiting":{"reason":{"HumanApprovalHold":{"hold_id":7}}}})",
                   "error: invalid type: integer `7`, expected a formatted UUID string"},
                  {R"({"Waiting":{"reason":{"HumanApprovalHold":{"hold_id":"67e55044-10b1-426f-9247"}}}})",
                   "error: UUID parsing failed: invalid group count: expected 5, found 4"},
                  {R"({"Waiting": ["ExternalResource"]})", R"({"Waiting":{"reason":"ExternalResource"}})"},
                  {R"({"Completed": {"result": null}})", R"({"Completed":{"result":null}})"},
                  {R"({"Completed": {"result": {"b": [1, 18446744073709551615], "a": 1, "a": 2}}})",
                   R"({"Completed":{"result":{"a":2,"b":[1,18446744073709551615]}}})"},
                  {R"({"Completed": {}})", "error: missing field `result`"},
                  {R"({"Completed": []})",
                   "error: invalid length 0, expected struct variant AgentState::Completed with 1 element"},
                  {R"({"Completed": [1, 2]})", "error: trailing characters"},
                  {R"({"Failed": 5})", "error: invalid type: integer `5`, expected struct variant AgentState::Failed"},
                  {R"({"Failed": {"error": "boom", "extra": 1}})", R"({"Failed":{"error":"boom"}})"},
                  {R"({"Failed": {"error": "a", "error": "b"}})", "error: duplicate field `error`"},
                  {R"({"Terminated": {"reason": {"EnvelopeViolation": {"detail": "x"}}}})",
                   "error: missing field `dimension`"},
                  {R"({"Terminated": {"reason": {"EnvelopeViolation": ["d"]}}})",
                   "error: invalid length 1, expected struct variant TerminationReason::EnvelopeViolation with 2 "
                   "elements"},
                  {R"({"Terminated": {"reason": {"BudgetExhausted": {"dimension": "financial"}}}})",
                   R"({"Terminated":{"reason":{"BudgetExhausted":{"dimension":"financial"}}}})"},
                  {R"({"Running": null, "Pending": null})", "error: expected value"},
                  {"{}", "error: expected value"},
                  {"{1: 2}", "error: key must be a string"},
                  {"5", "error: expected value"},
                  {R"("Running" x)", "error: trailing characters"},
              });
  EXPECT_EQ(to_json(AgentState{agent_state::Running{}}), R"("Running")");
  // Seven letters and two quotes: nothing follows the closing quote.
  EXPECT_EQ(to_json(AgentState{agent_state::Running{}}).size(), 9u);
}

// The time is passed without quotes. Further fields follow it and must start with a comma.
std::string instance_text(std::string created_at, std::string extra = "") {
  return R"({"instance_id":")" + kUuid + R"(","agent_card_name":"card","state":"Pending","created_at":")" +
         created_at + "\"" + extra + "}";
}

TEST(AgentInstanceJson, DefaultsTimesAndPositionalLength) {
  // The form with all defaults filled in: an empty spec_id, null parent and envelope, and a
  // default active envelope. A depth that is not set is left out instead of written as null.
  const std::string written = R"({"instance_id":")" + kUuid +
                              R"(","agent_card_name":"card","spec_id":"","state":"Pending","parent_instance_id":null,)"
                              R"("envelope":null,"active_envelope":)" +
                              kEnvelope + R"(,"created_at":"2024-05-01T08:00:00Z"})";
  // Times are converted to UTC, so 10:00 at +02:00 is written as 08:00Z. For the fraction case,
  // cutting the last three characters removes Z, quote and brace before ".120Z" and the ending are
  // put back. The two-element array reports length 3: the third field, spec_id, has a default, so
  // the first position that cannot be filled is index 3, the state.
  check_cases(agent_instance_from_json,
              {
                  {instance_text("2024-05-01T10:00:00+02:00"), written},
                  {instance_text("2024-05-01T08:00:00.120Z"),
                   written.substr(0, written.size() - 3) + R"(.120Z"})"},
                  {instance_text("2024-05-01T08:00:00Z", R"(,"effective_max_depth":-1)"),
                   "error: invalid value: integer `-1`, expected usize"},
                  {instance_text("2024-05-01"), "error: premature end of input"},
                  {instance_text("2024-05-01T08:00:00Zx"), "error: trailing input"},
                  {R"({"instance_id":")" + kUuid + R"(","agent_card_name":"c","state":"Pending","created_at":5})",
                   "error: invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
                  {R"({"instance_id":")" + kUuid + R"(","agent_card_name":"c","state":"Pending"})",
                   "error: missing field `created_at`"},
                  {R"([")" + kUuid + R"(","card"])", "error: invalid length 3, expected struct AgentInstance with 9 elements"},
                  {"null", "error: invalid type: null, expected struct AgentInstance"},
              });
}

TEST(AgentStateMachine, TransitionsAndTerminalStates) {
  using namespace agent_state;
  const std::vector<AgentState> all = {Pending{}, Running{}, Waiting{}, Completed{}, Failed{}, Terminated{}};
  // from -> the targets allowed, by label.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"Pending", {"Running", "Terminated"}},
      {"Running", {"Waiting", "Completed", "Failed", "Terminated"}},
      {"Waiting", {"Running", "Terminated"}},
  };
  for (const AgentState& from : all) {
    for (const AgentState& to : all) {
      auto it = allowed.find(std::string(label(from)));
      const bool expected = it != allowed.end() && it->second.contains(std::string(label(to)));
      EXPECT_EQ(can_transition_to(from, to), expected) << label(from) << " -> " << label(to);
    }
    // A state is terminal exactly when it has no row in the table, which ties this check to the
    // transition check.
    EXPECT_EQ(is_terminal(from), !allowed.contains(std::string(label(from)))) << label(from);
  }
  AgentInstance instance;
  // A new instance starts as Pending, from which Completed cannot be reached directly. The refusal
  // must leave the state as it was, so the move to Running below still works.
  auto refused = instance.transition_to(Completed{core::JsonText::parse("1").value()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid state transition from Pending to Completed");
  EXPECT_TRUE(std::holds_alternative<Pending>(instance.state));
  ASSERT_TRUE(instance.transition_to(Running{}).has_value());
  EXPECT_TRUE(std::holds_alternative<Running>(instance.state));
}

// The tag sits among the fields under "kind" and may come at any place in the object, as the first
// case shows. In an array it must come first.
TEST(SuspensionJson, InternallyTaggedReasonAndRecord) {
  // Lengths in the array errors do not count the tag: "budget_exceeded" with one value after it is
  // length 1 of 3. An integer percentage is read and written back as 95.0, but a string or null is
  // refused. A field belonging to another kind is ignored like an unknown one.
  check_cases(suspension_reason_from_json,
              {
                  {R"({"reason": "manual", "kind": "explicit_cancellation", "resume_hint": "retry later"})",
                   R"({"kind":"explicit_cancellation","reason":"manual","resume_hint":"retry later"})"},
                  {R"({"kind": "human_approval_gate", "held_node": "review_node"})", "error: missing field `reason`"},
                  {R"({"kind": "budget_exceeded", "dimension": "financial", "usage_pct": 95, "triggering_node": "node_b"})",
                   R"({"kind":"budget_exceeded","dimension":"financial","usage_pct":95.0,"triggering_node":"node_b"})"},
                  {R"({"kind": "budget_exceeded", "dimension": "financial", "usage_pct": "95", "triggering_node": "b"})",
                   R"(error: invalid type: string "95", expected f64)"},
                  {R"({"kind": "budget_exceeded", "dimension": "f", "usage_pct": null, "triggering_node": "b"})",
                   "error: invalid type: null, expected f64"},
                  {R"({"kind": "paused"})",
                   "error: unknown variant `paused`, expected one of `human_approval_gate`, `circuit_breaker_tripped`, "
                   "`budget_exceeded`, `explicit_cancellation`"},
                  {R"({"kind": 1})", "error: invalid type: integer `1`, expected variant identifier"},
                  {R"({"kind": "explicit_cancellation", "kind": "x"})", "error: duplicate field `kind`"},
                  {R"({"reason": "r"})", "error: missing field `kind`"},
                  {R"({"kind": "circuit_breaker_tripped", "breaker_id": "b", "triggering_node": "n", "usage_pct": 1})",
                   R"({"kind":"circuit_breaker_tripped","breaker_id":"b","triggering_node":"n"})"},
                  {R"(["circuit_breaker_tripped", "b1", "node_d"])",
                   R"({"kind":"circuit_breaker_tripped","breaker_id":"b1","triggering_node":"node_d"})"},
                  {R"(["circuit_breaker_tripped", "b1", "node_d", "x"])",
                   "error: invalid length 3, expected 2 elements in sequence"},
                  {R"(["budget_exceeded", "financial"])",
                   "error: invalid length 1, expected struct variant SuspensionReason::BudgetExceeded with 3 elements"},
                  {"[]", "error: missing field `kind`"},
                  {"null", "error: invalid type: null, expected internally tagged enum SuspensionReason"},
              });
  const std::string reason = R"({"kind":"explicit_cancellation","reason":"r","resume_hint":"h"})";
  // The closing brace is left off on purpose, so that each case can add a resume context, a
  // duplicate field or nothing before it.
  const std::string record =
      R"({"reason":)" + reason + R"(,"suspended_at":"2024-12-31T23:00:00Z","running_nodes":["a"],"ready_nodes":[],)"
      R"("pending_nodes":[])";
  // Midnight on 1 January at +01:00 is 23:00 UTC on the day before, so the written year changes.
  // The resume context may be missing in both forms and is then written as null; the three node
  // lists are required. Four array elements stop at pending_nodes, while a seventh is trailing
  // text.
  check_cases(suspension_record_from_json,
              {
                  {R"({"reason":)" + reason + R"(,"suspended_at":"2025-01-01T00:00:00+01:00","running_nodes":["a"],)"
                   R"("ready_nodes":[],"pending_nodes":[]})",
                   record + R"(,"resume_context":null})"},
                  {record + R"(,"resume_context":{"step":3,"a":null}})", record + R"(,"resume_context":{"a":null,"step":3}})"},
                  {"[" + reason + R"(,"2024-12-31T23:00:00Z",["a"],[],[]])", record + R"(,"resume_context":null})"},
                  {"[" + reason + R"(,"2024-12-31T23:00:00Z",["a"],[]])",
                   "error: invalid length 4, expected struct SuspensionRecord with 6 elements"},
                  {"[" + reason + R"(,"2024-12-31T23:00:00Z",["a"],[],[],null,1])", "error: trailing characters"},
                  {R"({"reason":)" + reason + R"(,"suspended_at":"2024-12-31T23:00:00Z","running_nodes":["a"],)"
                   R"("ready_nodes":[]})",
                   "error: missing field `pending_nodes`"},
                  {record + R"(,"ready_nodes":[]})", "error: duplicate field `ready_nodes`"},
                  {"5", "error: invalid type: integer `5`, expected struct SuspensionRecord"},
              });
  // The maker refuses a usage that is not finite, because JSON has no number for it.
  EXPECT_EQ(make_budget_exceeded("financial", std::nan(""), "n").error(), "usage_pct must be finite");
  EXPECT_TRUE(make_budget_exceeded("financial", 92.5, "n").has_value());
}

TEST(PlanStateJson, VariantsAndMachine) {
  // Variant names are matched with their exact letter case. Failed nodes keep the order given,
  // unlike the keys of a JSON object. An object cut off after its only entry gives an EOF error,
  // while a second entry gives "expected value".
  check_cases(plan_state_from_json,
              {
                  {R"("Draft")", R"("Draft")"},
                  {R"({"Draft": null})", R"("Draft")"},
                  {R"("draft")",
                   "error: unknown variant `draft`, expected one of `Draft`, `Validated`, `Executing`, `Completed`, "
                   "`Failed`, `Suspended`, `Cancelled`"},
                  {R"({"Completed": {"results": {}}})", R"({"Completed":{"results":{}}})"},
                  {R"({"Completed": {}})", "error: missing field `results`"},
                  {R"({"Completed": [{"node_a": 1}]})", R"({"Completed":{"results":{"node_a":1}}})"},
                  {R"({"Completed": [{"a": 1}, 2]})", "error: trailing characters"},
                  {R"({"Completed": []})",
                   "error: invalid length 0, expected struct variant PlanState::Completed with 1 element"},
                  {R"({"Completed": {"results": []}})", "error: invalid type: sequence, expected a map"},
                  {R"({"Failed": {"failed_nodes": ["node_b", "node_a"]}})",
                   R"({"Failed":{"failed_nodes":["node_b","node_a"]}})"},
                  {R"({"Failed": {"failed_nodes": [1]}})", "error: invalid type: integer `1`, expected a string"},
                  {R"({"Failed": "x"})", R"(error: invalid type: string "x", expected struct variant PlanState::Failed)"},
                  {R"("Failed")", "error: invalid type: unit variant, expected struct variant"},
                  {R"({"Suspended": null, "x": 1})", "error: expected value"},
                  {R"({"Suspended": null)", "error: EOF while parsing an object"},
              });
  using namespace plan_state;
  const std::vector<PlanState> all = {Draft{}, Validated{}, Executing{}, Completed{}, Failed{}, Suspended{}, Cancelled{}};
  // Draft is the only state that may move to itself. Validated may go back to Draft, and Suspended
  // may resume or be cancelled; Completed, Failed and Cancelled have no row and so no way out.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"Draft", {"Draft", "Validated"}},
      {"Validated", {"Draft", "Executing"}},
      {"Executing", {"Completed", "Failed", "Suspended", "Cancelled"}},
      {"Suspended", {"Executing", "Cancelled"}},
  };
  for (const PlanState& from : all) {
    for (const PlanState& to : all) {
      auto it = allowed.find(std::string(label(from)));
      const bool expected = it != allowed.end() && it->second.contains(std::string(label(to)));
      EXPECT_EQ(can_transition_to(from, to), expected) << label(from) << " -> " << label(to);
    }
  }
  // A suspended plan can return to Executing, so it is not at its end.
  EXPECT_FALSE(is_terminal(PlanState{Suspended{}}));
  for (const PlanNodeState& s : std::vector<PlanNodeState>{node_state::Pending{}, node_state::Ready{},
                                                           node_state::Running{}})
    EXPECT_FALSE(is_terminal(s)) << label(s);
  for (const PlanNodeState& s : std::vector<PlanNodeState>{node_state::Completed{}, node_state::Failed{},
                                                           node_state::Skipped{}})
    EXPECT_TRUE(is_terminal(s)) << label(s);
  EXPECT_TRUE(is_terminal(PlanState{Cancelled{}}));
  // Works on two states alone, without a plan, and its message names both.
  EXPECT_EQ(check_plan_transition(Executing{}, Validated{}).error().to_string(),
            "invalid plan state transition from Executing to Validated");
}

TEST(PlanStateJson, NestingLimitOfTheWholeText) {
  // The wrapping adds three objects around the arrays, and they count too: 3 + 124 = 127 levels
  // are read, 3 + 125 = 128 are refused. The brackets are balanced, so only the depth can cause
  // the error.
  auto nested = [](int depth) {
    return R"({"Completed":{"results":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  EXPECT_TRUE(plan_state_from_json(nested(124)).has_value());
  EXPECT_EQ(outcome(plan_state_from_json, nested(125)), "error: recursion limit exceeded");
}

// Already in written form, field order included, because plan texts containing it are compared
// with what the writer gives.
const std::string kGradient =
    R"({"retry_budget":2,"after_retry_exhaustion":"Held","resolution_timeout":{"secs":300,"nanos":0},)"
    R"("optional_node_failure":"Flagged","budget_flag_threshold":0.8,"budget_hold_threshold":0.95,)"
    R"("dimension_thresholds":{}})";

// Passing extra text replaces the default state, optional flag and retry count, so a case must
// supply those it still needs. The comma before it is already here, unlike in the spec and plan
// helpers.
std::string node_text(std::string id, std::string extra = R"("state":"Pending","optional":false,"retry_count":0)") {
  return R"({"node_id":")" + id + R"(","agent_spec":)" + spec_text() + R"(,"input_mapping":{},)" + extra + "}";
}

// Both times name the same instant, 13:00 at +01:00 and 12:00 UTC, so reading must make them
// equal. Extra text starts with a comma, as the last field stands right before it.
std::string plan_text(std::string nodes, std::string extra = "") {
  return R"({"plan_id":")" + kUuid + R"(","name":"p","envelope":)" + kEnvelope + R"(,"gradient":)" + kGradient +
         R"(,"nodes":)" + nodes + R"(,"edges":[],"state":"Draft","created_at":"2025-01-31T13:00:00+01:00",)"
         R"("modified_at":"2025-01-31T12:00:00Z")" + extra + "}";
}

// The reader checks the form of a plan, not whether its graph makes sense: a node stored under a
// key other than its own id is accepted.
TEST(PlanJson, FormOnlyReading) {
  auto empty = plan_from_json(plan_text("{}"));
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_FALSE(empty->suspension.has_value());
  EXPECT_EQ(empty->created_at, empty->modified_at);
  // A missing suspension is written as an explicit null.
  EXPECT_TRUE(to_json(*empty).ends_with(R"("modified_at":"2025-01-31T12:00:00Z","suspension":null})"));
  // A node under key x whose id is y, and a repeated key keeping the later node.
  auto odd = plan_from_json(plan_text("{\"x\":" + node_text("y") + ",\"a\":" + node_text("1") + ",\"a\":" +
                                      node_text("2") + "}", R"(,"comment":[1,{"x":true}])"));
  ASSERT_TRUE(odd.has_value()) << odd.error().to_string();
  EXPECT_EQ(odd->nodes.at("x").node_id, "y");
  EXPECT_EQ(odd->nodes.at("a").node_id, "2");

  const std::string spec = spec_text();
  // The instance id may be missing or null and is written as null in both cases, always after the
  // state, wherever it stood in the input. The optional flag has no default, so leaving it out is
  // an error. Node states follow the same variant rules as agent states. The retry count must be a
  // whole number: -1 is refused as a value, 1.5 as a type.
  check_cases(plan_node_from_json,
              {
                  {node_text("a", R"("state":{"Pending":null},"optional":true,"retry_count":3,"instance_id":null)"),
                   node_text("a", R"("state":"Pending","instance_id":null,"optional":true,"retry_count":3)")},
                  {node_text("a", R"("state":{"Completed":{"output":null}},"optional":false,"retry_count":0)"),
                   node_text("a", R"("state":{"Completed":{"output":null}},"instance_id":null,"optional":false,"retry_count":0)")},
                  {"[\"a\"," + spec + R"(,{"k":{"source_node":"b","output_key":"o"}},"Ready",null,false,0])",
                   R"({"node_id":"a","agent_spec":)" + spec +
                       R"(,"input_mapping":{"k":{"source_node":"b","output_key":"o"}},"state":"Ready","instance_id":null,"optional":false,"retry_count":0})"},
                  {"[\"a\"," + spec + R"(,{},"Ready",null,false])",
                   "error: invalid length 6, expected struct PlanNode with 7 elements"},
                  {node_text("a", R"("state":"Pending","retry_count":0)"), "error: missing field `optional`"},
                  {node_text("a", R"("state":"Completed","optional":false,"retry_count":0)"),
                   "error: invalid type: unit variant, expected struct variant"},
                  {node_text("a", R"("state":{"Skipped":[]},"optional":false,"retry_count":0)"),
                   "error: invalid length 0, expected struct variant PlanNodeState::Skipped with 1 element"},
                  {node_text("a", R"("state":"Done","optional":false,"retry_count":0)"),
                   "error: unknown variant `Done`, expected one of `Pending`, `Ready`, `Running`, `Completed`, "
                   "`Failed`, `Skipped`"},
                  {node_text("a", R"("state":"Pending","optional":false,"retry_count":-1)"),
                   "error: invalid value: integer `-1`, expected usize"},
                  {node_text("a", R"("state":"Pending","optional":false,"retry_count":1.5)"),
                   "error: invalid type: floating point `1.5`, expected usize"},
              });
  // Edge type names must match exactly; the lower-case form with an underscore is unknown.
  check_cases(plan_edge_from_json,
              {
                  {R"({"from":"a","to":"b","edge_type":"CoStart"})", R"({"from":"a","to":"b","edge_type":"CoStart"})"},
                  {R"(["a","b","DataDependency"])", R"({"from":"a","to":"b","edge_type":"DataDependency"})"},
                  {R"({"from":"a","to":"b","edge_type":"co_start"})",
                   "error: unknown variant `co_start`, expected one of `DataDependency`, `CompletionDependency`, "
                   "`CoStart`"},
                  {R"({"from":"a","edge_type":"CoStart"})", "error: missing field `to`"},
              });
  auto missing_created = plan_text("{}");
  // The 41 characters are the whole created_at entry with its trailing comma, so the rest stays
  // valid JSON. If the time in the plan helper changes, both the search text and this count must
  // follow.
  missing_created.replace(missing_created.find(R"("created_at":"2025-01-31T13:00:00+01:00",)"), 41, "");
  // Used to find the offset "+01:00" within an identical text; cutting those six characters leaves
  // a time without a zone, which is refused as ending too early.
  const std::string p = plan_text("{}");
  // Holds the first seven elements and ends with a comma. With both times added, nine of ten are
  // enough, since the suspension has a default; with one time, the missing modified_at gives
  // length 8.
  const std::string positional = "[\"" + kUuid + "\",\"p\"," + kEnvelope + "," + kGradient + R"(,{},[],"Draft",)";
  check_cases(plan_from_json,
              {
                  {missing_created, "error: missing field `created_at`"},
                  {R"({"envelope":)" + kEnvelope + "}", "error: missing field `plan_id`"},
                  {positional + R"("2025-01-31T12:00:00Z","2025-01-31T12:00:00Z"])", to_json(*empty)},
                  {positional + R"("2025-01-31T12:00:00Z"])", "error: invalid length 8, expected struct Plan with 10 elements"},
                  {plan_text("{}", R"(,"suspension":null)"), to_json(*empty)},
                  {plan_text("{}").replace(p.find("+01:00"), 6, ""), "error: premature end of input"},
                  {"\"x\"", R"(error: invalid type: string "x", expected struct Plan)"},
              });
}

TEST(PlanGraph, AddNodeRefusesATakenIdAndCaptureListsTheFrontier) {
  Plan plan;
  // A time far in the past, so that the stamp set by adding a node is sure to differ.
  plan.modified_at = core::Timestamp{1, 0};
  auto node = [](std::string id, PlanNodeState state) {
    PlanNode n;
    n.node_id = std::move(id);
    n.state = std::move(state);
    return n;
  };
  ASSERT_TRUE(plan.add_node(node("step2", node_state::Running{})).has_value());
  EXPECT_NE(plan.modified_at, (core::Timestamp{1, 0}));
  const core::Timestamp stamped = plan.modified_at;
  auto dup = plan.add_node(node("step2", node_state::Pending{}));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "duplicate node ID: step2");
  // A refused node must leave the plan untouched: neither the time nor the node already stored
  // under that id may change.
  EXPECT_EQ(plan.modified_at, stamped);
  EXPECT_TRUE(std::holds_alternative<node_state::Running>(plan.nodes.at("step2").state));
  // Ids are chosen to show text order: "step10" sorts before "step2", although it was added later.
  // The completed and skipped nodes must appear in none of the three lists.
  for (auto n : {node("step10", node_state::Running{}), node("b", node_state::Ready{}),
                 node("a", node_state::Pending{}), node("c", node_state::Completed{}),
                 node("d", node_state::Skipped{"x"})})
    ASSERT_TRUE(plan.add_node(std::move(n)).has_value());
  // Capturing only reads the plan; this copy proves that neither its state nor its suspension is
  // set by it.
  const Plan before = plan;
  auto record = capture_suspension(suspension_reason::HumanApprovalGate{"step2", "review"}, plan);
  EXPECT_EQ(record.running_nodes, (std::vector<std::string>{"step10", "step2"}));
  EXPECT_EQ(record.ready_nodes, (std::vector<std::string>{"b"}));
  EXPECT_EQ(record.pending_nodes, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(record.resume_context.has_value());
  EXPECT_EQ(plan, before);
  EXPECT_TRUE(to_json(record).ends_with(R"("running_nodes":["step10","step2"],"ready_nodes":["b"],"pending_nodes":["a"],"resume_context":null})"));
}

// Every record written reads back equal.
TEST(PlanRecords, RoundTrip) {
  auto id = core::Uuid::parse(kUuid).value();
  auto json = [](std::string_view t) { return core::JsonText::parse(t).value(); };
  AgentSpec spec;
  spec.spec_id = "s";
  spec.capabilities = {"c1", "c2"};
  // The lifetime is written as seconds in a floating-point number, so the last nanosecond survives
  // only if reading rounds to the nearest one.
  spec.max_lifetime = core::Duration::from_parts(90, 500'000'001);
  // The largest 64-bit value must come back exactly, which a detour through a double would not
  // allow.
  spec.max_children = UINT64_MAX;
  // A depth of zero is a real limit and must not come back as an unset one.
  spec.max_depth = 0;
  spec.produced_context_keys = {"out"};
  spec.metadata.emplace("model", json(R"("m")"));
  spec.envelope.signed_by = "signer";
  spec.envelope.signed_at = core::Timestamp{1700000000, 123456789};

  AgentInstance instance;
  instance.instance_id = id;
  instance.agent_card_name = "card";
  instance.state = agent_state::Terminated{termination_reason::ExplicitTermination{id}};
  instance.parent_instance_id = id;
  instance.envelope = "opaque";
  instance.effective_max_depth = 3;
  instance.created_at = core::Timestamp{1714550400, 120'000'000};

  Plan plan;
  plan.plan_id = id;
  plan.name = "p";
  plan.gradient.dimension_thresholds["financial"] = {0.5, 0.9};
  PlanNode a;
  a.node_id = "a";
  a.agent_spec = spec;
  a.input_mapping["k"] = {"b", "o"};
  a.state = node_state::Failed{"disk full"};
  a.instance_id = id;
  a.optional = true;
  a.retry_count = 2;
  plan.nodes.emplace("a", a);
  // Node "b" does not exist and the second edge leads from "a" to itself; both must survive, since
  // reading does not check the graph.
  plan.edges = {{"a", "b", EdgeType::CompletionDependency}, {"a", "a", EdgeType::CoStart}};
  // A result that is JSON null must come back as an entry, not vanish.
  plan.state = plan_state::Completed{{{"a", json(R"({"result":42})")}, {"b", json("null")}}};
  // Nanoseconds count forward from the second, so this is one nanosecond before 1970.
  plan.created_at = core::Timestamp{-1, 999'999'999};
  // The last second of the year 9999, the final one with a four-digit year, plus one nanosecond.
  plan.modified_at = core::Timestamp{253402300799, 1};
  plan.suspension = SuspensionRecord{make_budget_exceeded("financial", 92.5, "a").value(), core::Timestamp{0, 1000},
                                     {"a"}, {}, {"b", "c"}, json(R"({"step":3})")};

  // Compares records and not texts, so a field lost in writing or in reading is caught. A failed
  // assertion leaves only this lambda, and the remaining records are still checked.
  auto round_trip = [](const auto& value, auto read) {
    const std::string text = to_json(value);
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().to_string();
    EXPECT_TRUE(*back == value) << text;
  };
  round_trip(spec, agent_spec_from_json);
  // Default records are tried as well, because their unset fields take the paths that the filled
  // ones skip.
  round_trip(AgentSpec{}, agent_spec_from_json);
  round_trip(instance, agent_instance_from_json);
  round_trip(AgentInstance{}, agent_instance_from_json);
  for (AgentState s : std::vector<AgentState>{
           agent_state::Pending{}, agent_state::Running{}, agent_state::Waiting{wait_reason::ResourceAvailability{}},
           agent_state::Waiting{wait_reason::DelegationResponse{id}}, agent_state::Completed{json(R"([1,"x"])")},
           agent_state::Failed{"e"}, agent_state::Terminated{termination_reason::EnvelopeViolation{"d", "x"}},
           agent_state::Terminated{termination_reason::ParentTerminated{}}})
    round_trip(s, agent_state_from_json);
  round_trip(plan, plan_from_json);
  round_trip(Plan{}, plan_from_json);
  round_trip(*plan.suspension, suspension_record_from_json);
  // The budget reason is not in this list because the plan's own suspension already carries it.
  for (SuspensionReason r : std::vector<SuspensionReason>{suspension_reason::HumanApprovalGate{"n", "r"},
                                                          suspension_reason::CircuitBreakerTripped{"b", "n"},
                                                          suspension_reason::ExplicitCancellation{"r", "h"}})
    round_trip(r, suspension_reason_from_json);
  // Completed is left out here, as it is the state of the plan checked above.
  for (PlanState s : std::vector<PlanState>{plan_state::Draft{}, plan_state::Validated{}, plan_state::Executing{},
                                            plan_state::Failed{{"b", "a"}}, plan_state::Suspended{},
                                            plan_state::Cancelled{}})
    round_trip(s, plan_state_from_json);
}

TEST(PlanRecords, WrittenForms) {
  EXPECT_EQ(to_json(AgentState{agent_state::Terminated{termination_reason::BudgetExhausted{"financial"}}}),
            R"({"Terminated":{"reason":{"BudgetExhausted":{"dimension":"financial"}}}})");
  AgentSpec hour;
  hour.max_lifetime = core::Duration::from_secs(3600);
  // Whole seconds keep their ".0", so the field stays a floating-point number in the text.
  EXPECT_NE(to_json(hour).find(R"("max_lifetime":3600.0)"), std::string::npos);
  // A non-finite usage written by hand is null, which the reader refuses.
  SuspensionReason nan = suspension_reason::BudgetExceeded{"f", std::nan(""), "n"};
  EXPECT_EQ(to_json(nan), R"({"kind":"budget_exceeded","dimension":"f","usage_pct":null,"triggering_node":"n"})");
}

}  // namespace
}  // namespace rudivir::morvel
