/*
 * Pins the exact text of the canonical JSON that trace events produce, the wire names of event
 * types and statuses, and the behaviour of the diagnostics recorder under concurrent use. The
 * event tests start from one minimal event with fixed ids and time, change what they need and
 * compare text. The recorder's output is compared with the events' own serialization instead of a
 * literal, so it leans on the event tests for the format itself.
 */
#include "morvel/trace_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/json_canonical.h"

namespace rudivir::morvel {
namespace {

// Leaves every optional field unset, so a test that sets one sees only that change. The event id
// is a constant because a generated one would make whole-string comparison impossible.
TraceEvent required_only() {
  TraceEvent e;
  e.event_type = TraceEventType::Step;
  e.run_id = "r1";
  e.agent_id = "a1";
  e.event_id = "e1";
  // The last 999 nanoseconds show that the fraction is cut, not rounded: the expected text ends in
  // .004000, where rounding would give .004001.
  e.timestamp = core::Timestamp{1'772'356'502, 4'000'999};  // 2026-03-01T09:15:02.004000999Z
  return e;
}

TEST(TraceEvent, RequiredFieldsOnlyWriteEveryKey) {
  const TraceEvent e = required_only();
  // Keys come in sorted order without whitespace, and an unset field is written as null instead of
  // being left out. The cost is not optional, so it appears as 0.
  EXPECT_EQ(e.serialize_canonical_json(),
            "{\"agent_id\":\"a1\",\"completion_tokens\":null,\"cost_microdollars\":0,\"duration_ms\":null,"
            "\"envelope_id\":null,\"event_id\":\"e1\",\"event_type\":\"agent.step\",\"llm_model\":null,"
            "\"parent_event_id\":null,\"payload\":null,\"payload_hash\":null,\"prompt_tokens\":null,"
            "\"run_id\":\"r1\",\"span_id\":null,\"status\":null,\"tenant_id\":null,"
            "\"timestamp\":\"2026-03-01T09:15:02.004000+00:00\",\"tool_name\":null,\"trace_id\":null}");
  const core::Value json = e.to_json();
  ASSERT_TRUE(json.is_object());
  const core::ValueMap& m = *json.as_object();
  EXPECT_EQ(m.size(), 19u);
  std::size_t nulls = 0;
  for (const auto& [key, value] : m) nulls += value.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 13u);  // every optional field
  EXPECT_EQ(m.get("cost_microdollars")->integer_unchecked(), 0);
  EXPECT_EQ(m.get("timestamp")->string_unchecked().view(), "2026-03-01T09:15:02.004000+00:00");
}

TEST(TraceEvent, CanonicalValues) {
  struct Case {
    const char* what;
    std::function<void(TraceEvent&)> set;
    const char* expected;  // a fragment of the canonical text
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each fragment holds the key and the comma after the value, so 2145.0 cannot pass by matching
  // the start of a longer number. Infinity and NaN have no JSON form and become null. The astral
  // character U+1F600 needs the surrogate pair d83d, de00, while 0x7f and the slash stay as they
  // are.
  const Case cases[] = {
      {"integral duration", [](TraceEvent& e) { e.duration_ms = 2145.0; }, "\"duration_ms\":2145.0,"},
      {"infinite duration", [&](TraceEvent& e) { e.duration_ms = inf; }, "\"duration_ms\":null,"},
      {"NaN duration", [](TraceEvent& e) { e.duration_ms = std::nan(""); }, "\"duration_ms\":null,"},
      {"small duration", [](TraceEvent& e) { e.duration_ms = 0.00001; }, "\"duration_ms\":0.00001,"},
      {"huge duration", [](TraceEvent& e) { e.duration_ms = 1e16; }, "\"duration_ms\":1e16,"},
      {"tiny duration", [](TraceEvent& e) { e.duration_ms = 1.5e-7; }, "\"duration_ms\":1.5e-7,"},
      {"zero duration", [](TraceEvent& e) { e.duration_ms = 0.0; }, "\"duration_ms\":0.0,"},
      {"accented tool", [](TraceEvent& e) { e.tool_name = "caf\xc3\xa9"; }, "\"tool_name\":\"caf\\u00e9\","},
      {"astral tool", [](TraceEvent& e) { e.tool_name = "\xf0\x9f\x98\x80"; }, "\"tool_name\":\"\\ud83d\\ude00\","},
      {"quote and newline", [](TraceEvent& e) { e.llm_model = "a\"b\nc\x7f/"; },
       "\"llm_model\":\"a\\\"b\\nc\x7f/\","},
      {"control character", [](TraceEvent& e) { e.tenant_id = std::string("\x01", 1); }, "\"tenant_id\":\"\\u0001\","},
      {"payload with a tab", [](TraceEvent& e) { e.payload = core::Value(core::ValueMap{{"t", core::Value("x\ty")}}); },
       "\"payload\":{\"t\":\"x\\ty\"},"},
      {"payload floats", [](TraceEvent& e) { e.payload = core::Value::array({core::Value(2.0), core::Value(2.5e20)}); },
       "\"payload\":[2.0,2.5e20],"},
      {"counts", [](TraceEvent& e) {
         e.prompt_tokens = 10;
         // The largest count must keep all its digits: a detour through a double would round it to
         // 18446744073709551616, and a signed 64-bit integer would print -1.
         e.completion_tokens = std::numeric_limits<std::uint64_t>::max();
         e.cost_microdollars = 42;
       },
       "\"completion_tokens\":18446744073709551615,\"cost_microdollars\":42,"},
      {"status", [](TraceEvent& e) { e.status = TraceStatus::Cancelled; }, "\"status\":\"cancelled\","},
  };
  for (const Case& c : cases) {
    TraceEvent e = required_only();
    c.set(e);
    const std::string text = e.serialize_canonical_json();
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ": " << text;
    // The loop variable must be unsigned: where plain char is signed, a byte such as 0xc3 would be
    // negative and pass this check.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << c.what;
  }
}

TEST(TraceEvent, WireStrings) {
  // Listed in the enum's numeric order, because the index is cast to the type. Reordering the
  // enumerators breaks the pairs; one appended at the end goes unnoticed until its name is added
  // here.
  const char* types[] = {"agent.run.start", "agent.run.end",  "agent.step",     "tool.call.start",
                         "tool.call.end",   "llm.call.start", "llm.call.end",   "judge.verdict",
                         "loop.suspected",  "budget.exceeded", "error"};
  for (std::size_t i = 0; i < std::size(types); ++i) {
    EXPECT_EQ(trace_event_type_text(static_cast<TraceEventType>(i)), types[i]);
    EXPECT_EQ(parse_trace_event_type(types[i]), static_cast<TraceEventType>(i));
  }
  EXPECT_FALSE(parse_trace_event_type("Agent.Step"));
  EXPECT_EQ(parse_trace_status("ok"), TraceStatus::Ok);
  EXPECT_FALSE(parse_trace_status("OK"));

  auto made = TraceEvent::create(TraceEventType::Error, "run", "agent");
  ASSERT_TRUE(made);
  // The text form of a version 4 UUID: 36 characters in groups of 8-4-4-4-12, which puts the
  // version digit at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(made->event_id.size(), 36u);
  EXPECT_EQ(made->event_id[14], '4');
}

TEST(TraceEvent, EscapeNonAscii) {
  // The input is JSON text that is already escaped, so its backslashes must pass through without
  // being doubled.
  EXPECT_EQ(escape_non_ascii("plain \\u00e9 \\\" text"), "plain \\u00e9 \\\" text");
  // U+10FFFF is the highest code point: less 0x10000 it is 0xfffff, whose two 10-bit halves give
  // dbff and dfff.
  EXPECT_EQ(escape_non_ascii("\xe2\x82\xac\xf4\x8f\xbf\xbf"), "\\u20ac\\udbff\\udfff");
  // The literal is split because "\xffb" would read the b as another hex digit.
  EXPECT_EQ(escape_non_ascii("a\xff" "b\xc3"), "a\\ufffdb\\ufffd");  // malformed bytes
  EXPECT_EQ(escape_non_ascii("\xed\xa0\x80"), "\\ufffd\\ufffd\\ufffd");  // an encoded surrogate
}

TEST(AgentDiagnostics, SerializesTheCanonicalArray) {
  AgentDiagnostics d("a1", "r1");
  EXPECT_TRUE(d.is_empty());
  EXPECT_EQ(d.serialize_json(), "[]");
  TraceEvent first = required_only();
  first.tool_name = "caf\xc3\xa9";
  TraceEvent second = required_only();
  second.event_id = "e2";
  d.record_event(first);
  d.record_event(second);
  EXPECT_EQ(d.len(), 2u);
  EXPECT_EQ(d.serialize_json(), "[" + first.serialize_canonical_json() + "," + second.serialize_canonical_json() + "]");
  EXPECT_EQ(d.events()[1].event_id, "e2");
}

TEST(AgentDiagnostics, EightThreadsLoseNoEvent) {
  AgentDiagnostics d("a", "r");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        d.record_event(required_only());
        // Serializes ten times per thread while others append, so reads and writes overlap; the
        // text is dropped since its length at that moment is unpredictable.
        if (i % 50 == 0) (void)d.serialize_json();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(d.len(), 4000u);
}

TEST(CanonicalJson, FloatForms) {
  struct Case {
    double v;
    const char* text;
  };
  // The pairs bracket both switches to exponent form: 1e-5 is still plain but 9.9e-6 is not, and
  // 9.5e15 is plain but 1e16 is not. Negative zero keeps its sign.
  const Case cases[] = {{2145.0, "2145.0"}, {0.1, "0.1"},        {1e-5, "0.00001"}, {9.9e-6, "9.9e-6"},
                        {1e16, "1e16"},     {9.5e15, "9500000000000000.0"}, {-2.5e-7, "-2.5e-7"}, {-0.0, "-0.0"}};
  for (const Case& c : cases) {
    std::string out;
    core::append_canonical_json_float(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace rudivir::morvel
