/*
 * Pins the JSON and debug forms of delegate messages and inbound intents. Text is read into a
 * record, then written back in both forms and compared exactly, which shows what reading
 * normalises: key order, time zone and fraction digits. The last table lists inputs that must be
 * refused, with their full messages.
 */
#include "delegate/intent.h"

#include <gtest/gtest.h>

#include <string>

#include "delegate/debug.h"

namespace rudivir::delegate {
namespace {

TEST(DelegateMessageRecord, PayloadIsHeldInKeyOrderAndNumbersKeepTheirKind) {
  // The record's keys arrive shuffled, "to" uses the array form of a principal, and the payload
  // holds "b" twice.
  auto m = core::record_from_json<DelegateMessage>(
      R"({"audit_ref":"a","to":["bob"],"from":{"agent_id":"alice"},"envelope_ref":"e",)"
      R"("payload":{"b":1,"a":[true,null],"c":2.0,"b":-3,"s":"q\"x"}})");
  ASSERT_TRUE(m) << m.error().to_string();
  // Record members return to declaration order while payload keys are sorted: a, b, c, s. The
  // later "b" wins, so 1 is replaced by -3, and 2.0 does not collapse to 2.
  EXPECT_EQ(core::record_to_json(*m),
            R"({"from":{"agent_id":"alice"},"to":{"agent_id":"bob"},)"
            R"("payload":{"a":[true,null],"b":-3,"c":2.0,"s":"q\"x"},"envelope_ref":"e","audit_ref":"a"})");
  EXPECT_EQ(debug_text(*m),
            R"(DelegateMessage { from: Principal { agent_id: AgentId("alice") }, to: Principal { agent_id: )"
            R"(AgentId("bob") }, payload: Object {"a": Array [Bool(true), Null], "b": Number(-3), )"
            R"("c": Number(2.0), "s": String("q\"x")}, envelope_ref: "e", audit_ref: "a" })");
}

TEST(InboundIntentRecord, TimestampsAndRequiredPayload) {
  struct Case {
    // An offset is converted to UTC, so 12:00 at +02:00 becomes 10:00Z. Fractions are written in
    // groups of three digits: .5 becomes .500, while .000001 needs all six.
    std::string_view received_at, written;
  } cases[] = {
      {"2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:01.5Z", "2025-03-01T10:00:01.500Z"},
      {"2025-03-01T10:00:01.000001Z", "2025-03-01T10:00:01.000001Z"},
  };
  for (const auto& c : cases) {
    // The payload is an explicit null, which counts as present and is written back as null.
    std::string json = R"({"originator":"o","source":"Agent","payload":null,"received_at":")";
    json += c.received_at;
    json += "\"}";
    auto intent = core::record_from_json<InboundIntentEnvelope>(json);
    ASSERT_TRUE(intent) << intent.error().to_string();
    std::string expected = R"({"originator":"o","source":"Agent","payload":null,"received_at":")";
    expected += c.written;
    expected += "\"}";
    EXPECT_EQ(core::record_to_json(*intent), expected);
  }
  auto intent = core::record_from_json<InboundIntentEnvelope>(
      R"({"originator":"o","source":"System","payload":{"k":1},"received_at":"2025-03-01T10:00:00Z"})");
  ASSERT_TRUE(intent);
  EXPECT_EQ(debug_text(*intent),
            R"(InboundIntentEnvelope { originator: "o", source: System, payload: Object {"k": Number(1)}, )"
            R"(received_at: 2025-03-01T10:00:00Z })");

  // Leaving out payload is an error even though null is accepted. Variant names are
  // case-sensitive, and a date without a time ends too early for a timestamp.
  struct Refusal {
    std::string_view json, message;
  } refusals[] = {
      {R"({"originator":"o","source":"Agent","received_at":"2025-03-01T10:00:00Z"})", "missing field `payload`"},
      {R"({"originator":"o","source":"agent","payload":1,"received_at":"2025-03-01T10:00:00Z"})",
       "unknown variant `agent`, expected one of `Human`, `Agent`, `System`"},
      {R"({"originator":"o","source":"Human","payload":1,"received_at":"yesterday"})",
       "input contains invalid characters"},
      {R"({"originator":"o","source":"Human","payload":1,"received_at":"2025-03-01"})", "premature end of input"},
  };
  for (const auto& c : refusals) {
    auto r = core::record_from_json<InboundIntentEnvelope>(c.json);
    ASSERT_FALSE(r) << c.json;
    // Compares the message alone, without the position the error also carries.
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace rudivir::delegate
