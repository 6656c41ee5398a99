/*
 * Checks the JSON form of caller events in both directions, and the step that turns a run's
 * in-process events into that form. Text goes in through caller_event_wire_from_json and out
 * through to_json, while to_wire sits in front of the writer for events that come from a run.
 * Written texts are compared whole, so member order, explicit nulls and number formatting are all
 * part of what is pinned. The later tests fix what becomes of a tool's result on the way and which
 * error kinds carry a code.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "morvel_executor_core/caller_event.h"

namespace rudivir::morvel_executor_core {
namespace {

using core::Value;
using morvel::MorvelError;
using ::testing::HasSubstr;

// A failed parse is recorded without stopping the test, and a default event is returned, so the
// caller's comparison still runs and never touches a missing value.
CallerEventWire read(std::string_view text) {
  auto event = caller_event_wire_from_json(text);
  EXPECT_TRUE(event) << text << ": " << (event ? "" : event.error().to_string());
  return event ? *event : CallerEventWire{};
}

TEST(CallerEventWireTest, WrittenFormOfEveryVariant) {
  using namespace caller_event_wire;  // NOLINT
  struct Case {
    CallerEventWire event;
    std::string json;
  };
  // Details the rows pin: arguments read as b, a are written as a, b, so source order is not kept;
  // arguments_delta is a plain string and may hold a fragment such as {"a that is not JSON by
  // itself; 30.0 keeps its fraction; an error without a code writes null instead of leaving the
  // member out.
  const std::vector<Case> cases = {
      {TextDelta{"hi"}, R"({"type":"text_delta","text":"hi"})"},
      {ToolCallStart{"t", "c1", *core::read_json_value(R"({"b":1,"a":2})")},
       R"({"type":"tool_call_start","name":"t","id":"c1","arguments":{"a":2,"b":1}})"},
      {ToolCallDelta{2, "t", "c1", "{\"a"}, R"({"type":"tool_call_delta","index":2,"name":"t","id":"c1","arguments_delta":"{\"a"})"},
      {caller_event_wire::ToolCallDone{"t", "c1", Value("out"), false},
       R"({"type":"tool_call_done","name":"t","id":"c1","result":"out","is_error":false})"},
      {IterationStart{3}, R"({"type":"iteration_start","iteration":3})"},
      {TaodResultWire{"x", 1, {"t"}, 5, 2, 3},
       R"({"type":"done","final_response":"x","iterations":1,"tool_calls":["t"],"elapsed_ms":5,"prompt_tokens":2,"completion_tokens":3})"},
      {BudgetExhausted{30.0, 30.5}, R"({"type":"budget_exhausted","budget_usd":30.0,"consumed_usd":30.5})"},
      {caller_event_wire::Error{"m", std::nullopt}, R"({"type":"error","message":"m","code":null})"},
      {caller_event_wire::Error{"max iterations reached: 2", "max_iterations"},
       R"({"type":"error","message":"max iterations reached: 2","code":"max_iterations"})"},
  };
  // The second check compares events, not text, so a field that is written correctly but lost on
  // reading fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.event), c.json);
    EXPECT_EQ(read(c.json), c.event) << c.json;
  }
}

TEST(CallerEventWireTest, Reading) {
  // Member order does not matter; members no variant has are skipped; code may be absent.
  EXPECT_EQ(read(R"({"text":"a","type":"text_delta","nobody":1})"), CallerEventWire{caller_event_wire::TextDelta{"a"}});
  // An absent code reads the same as null, and writing the event back puts the null in, so reading
  // and rewriting need not reproduce the input text.
  auto error = read(R"({"type":"error","message":"m"})");
  EXPECT_EQ(to_json(error), R"({"type":"error","message":"m","code":null})");
  // The array form.
  EXPECT_EQ(read(R"(["error","m",null])"), (CallerEventWire{caller_event_wire::Error{"m", std::nullopt}}));
  // In the array form the tag comes first and the fields follow by position, without names.
  EXPECT_EQ(read(R"(["iteration_start",4])"), CallerEventWire{caller_event_wire::IterationStart{4}});

  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, and must be refused, not
  // wrapped to 0. The string "1" is not converted to a number. In the first row the unknown
  // `extra` is skipped, so the complaint is about `arguments`. The array ["error","m"] counts as
  // length 1 because the tag is left out, and there the code cannot be omitted as it can in an
  // object.
  for (const Bad& bad : std::vector<Bad>{
           {R"({"type":"tool_call_start","name":"t","id":"c","extra":1})", "missing field `arguments`"},
           {R"({"type":"tool_call_start","name":"t","id":"a","arguments":1,"name":"u"})", "duplicate field `name`"},
           {R"({"type":"iteration_start","iteration":"1"})", "invalid type"},
           {R"({"type":"iteration_start","iteration":4294967296})", "invalid value"},
           {R"({"type":"other"})", "unknown variant `other`"},
           {R"({"text":"a"})", "missing field `type`"},
           {R"(["error","m"])", "invalid length 1, expected struct variant CallerEventWire::Error with 2 elements"},
           {R"({"type":"done","final_response":"x","iterations":1,"tool_calls":[]})", "missing field `elapsed_ms`"},
       }) {
    auto event = caller_event_wire_from_json(bad.text);
    // The error is readable only when parsing failed, so a text that parses must end the test
    // here.
    ASSERT_FALSE(event) << bad.text;
    EXPECT_THAT(event.error().message, HasSubstr(std::string(bad.message))) << bad.text;
  }
  // Done reads its token counts with their defaults.
  EXPECT_EQ(read(R"({"type":"done","final_response":"x","iterations":1,"tool_calls":[],"elapsed_ms":2})"),
            (CallerEventWire{TaodResultWire{"x", 1, {}, 2, 0, 0}}));
}

// to_wire flattens typed values: a MorvelError becomes its message plus a code, and the elapsed
// duration becomes a count of milliseconds.
TEST(CallerEventWireTest, ConversionOfInProcessEvents) {
  EXPECT_EQ(to_json(to_wire(caller_event::ToolCallDone{"t", "c", Value("text"), false})),
            R"({"type":"tool_call_done","name":"t","id":"c","result":"text","is_error":false})");
  // A failed call carries its text in `result` just as a successful one does; only is_error tells
  // them apart.
  EXPECT_EQ(to_json(to_wire(caller_event::ToolCallDone{"t", "c", Value("tool not found: t"), true})),
            R"({"type":"tool_call_done","name":"t","id":"c","result":"tool not found: t","is_error":true})");
  TaodResult result;
  result.final_response = "ok";
  result.elapsed = std::chrono::milliseconds(7);
  result.iterations = 1;
  EXPECT_EQ(to_json(to_wire(caller_event::Done{result})),
            R"({"type":"done","final_response":"ok","iterations":1,"tool_calls":[],"elapsed_ms":7,"prompt_tokens":0,"completion_tokens":0})");
  // The run's usage, not the last call's the result keeps, is what the event reports.
  result.prompt_tokens = 2;
  // These counts differ from the usage passed below (2 and 1 against 9 and 4), so taking them from
  // the wrong place would show. The usage's third number, 13, has no member in the written form.
  result.completion_tokens = 1;
  EXPECT_EQ(to_json(to_wire(caller_event::Done{result, morvel::TokenUsage{9, 4, 13}})),
            R"({"type":"done","final_response":"ok","iterations":1,"tool_calls":[],"elapsed_ms":7,"prompt_tokens":9,"completion_tokens":4})");
  EXPECT_EQ(to_json(to_wire(caller_event::Error{MorvelError{MorvelError::Kind::MaxIterations, {}, {}, 2}})),
            R"({"type":"error","message":"max iterations reached: 2","code":"max_iterations"})");
  EXPECT_EQ(to_json(to_wire(caller_event::Error{MorvelError{MorvelError::Kind::Stream, "task panicked: boom"}})),
            R"({"type":"error","message":"stream error: task panicked: boom","code":"stream_error"})");
  // A blocked hook has no code, so a reader of the wire form can recognise it only by its message.
  EXPECT_EQ(to_json(to_wire(caller_event::Error{MorvelError{MorvelError::Kind::HookBlocked, "outbound x"}})),
            R"({"type":"error","message":"hook blocked execution: outbound x","code":null})");
}

// A tool's result reaches the wire as its JSON text reads back (null when it cannot), whether
// the conversion copies the value or takes the round trip: the round trip is the oracle.
TEST(CallerEventWireTest, ToolResultsReachTheWireAsTheirJsonReadsBack) {
  // Wraps the integer 1 in `depth` arrays: nested(2) is [[1]].
  auto nested = [](int depth) {
    Value v(std::int64_t{1});
    for (int i = 0; i < depth; ++i) v = Value(core::ValueArray{v});
    return v;
  };
  // Many of these can change on a trip through text: NaN has no JSON number, raw bytes have no
  // JSON kind, \xff is not valid UTF-8, and the deep arrays test how much nesting the reader
  // accepts.
  const std::vector<Value> results = {
      Value(), Value(true), Value(std::int64_t{-7}), Value("plain \"quoted\"\n\x01 text"), Value("caf\xc3\xa9"),
      Value("bad \xff byte"), Value(1.5), Value(2.0), Value(std::nan("")), Value::from_bytes(std::string_view("ab")),
      *core::read_json_value(R"({"b":[1,"x",{"c":null}],"a":true})"),
      *core::read_json_value(R"({"n":[1,2.0],"s":"\u00e9"})"), nested(60), nested(130),
  };
  for (const Value& result : results) {
    const auto json = core::read_json_value(core::to_json(result));
    const Value expected = json ? *json : Value();
    for (bool moved : {false, true}) {
      // Built afresh on each pass, because the moving pass leaves its strings and value moved
      // from.
      caller_event::ToolCallDone done{"t", "c", result, false};
      CallerEventWire wire = moved ? to_wire(CallerEvent(std::move(done))) : to_wire(CallerEvent(done));
      const auto* out = std::get_if<caller_event_wire::ToolCallDone>(&wire);
      ASSERT_NE(out, nullptr);
      // The kind is compared as well as the text, so a value of another kind that happens to print
      // the same is not accepted.
      EXPECT_EQ(out->result.kind(), expected.kind()) << core::to_json(result);
      EXPECT_EQ(core::to_json(out->result), core::to_json(expected)) << core::to_json(result);
    }
  }
}

TEST(CallerEventWireTest, ErrorCodesFollowTheKinds) {
  using K = MorvelError::Kind;
  // The code depends on the kind alone, as the errors below are built with nothing else.
  // LlmTimeout has none although TaodTimeout has "timeout". A kind without a row here goes
  // unchecked, so a new one needs its own.
  const std::vector<std::pair<K, std::optional<std::string_view>>> table = {
      {K::LlmApi, "llm_api_error"},
      {K::ProviderDetection, "unknown_provider"},
      {K::ApiKeyNotSet, "missing_api_key"},
      {K::Configuration, "config"},
      {K::ToolNotFound, "tool_not_found"},
      {K::ToolExecution, "tool_error"},
      {K::MaxIterations, "max_iterations"},
      {K::Serialization, "serialization"},
      {K::Memory, "memory_error"},
      {K::SignatureMismatch, "signature_mismatch"},
      {K::Stream, "stream_error"},
      {K::Network, "network_error"},
      {K::LlmTimeout, std::nullopt},
      {K::RateLimited, "rate_limited"},
      {K::TaodTimeout, "timeout"},
      {K::CircuitBreakerTripped, "circuit_breaker_tripped"},
      {K::HookBlocked, std::nullopt},
      {K::Other, std::nullopt},
  };
  for (const auto& [kind, code] : table) {
    EXPECT_EQ(error_code(MorvelError{kind}), code) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace rudivir::morvel_executor_core
