/*
 * Compares whole request bodies and parsed replies, as exact text, for the OpenAI, Anthropic and
 * Gemini chat formats, then the stored form of a turn and the scripted mock provider. The helpers
 * build a ChatRequest or a turn, a test changes a few fields, a wire class turns it into a Value,
 * and json() gives the text to compare. The reading tests go the other way, from literal reply
 * text to content, tool calls, usage and finish reason. Log captures must be opened before the
 * call whose events they count. The mock test is a single sequence in which each step depends on
 * the calls before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "morvel/llm/mock.h"
#include "morvel/llm/wire.h"

namespace rudivir::morvel {
namespace {

using core::Value;
using core::ValueMap;

std::string json(const Value& v) { return core::to_json(v); }

// The text has to be valid JSON, because the result is unwrapped without a check. Use it for
// literals in tests, not for input that is expected to fail.
Value object(std::string_view text) { return core::read_json_value(text).value(); }

ChatRequest user_request(std::string model, std::string text = "Hi") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages.push_back(ConversationTurn::text(MessageRole::User, std::move(text)));
  return r;
}

// The last member lists the required parameter names. Together with the properties map it becomes
// a full object schema, as the Gemini request shows under "parameters".
ToolDefinition echo_tool() {
  return ToolDefinition{"echo", "Echo a message", ValueMap{{"message", Value(ValueMap{{"type", "string"}})}},
                        {"message"}};
}

// The arguments are given as b then a, while the expected bodies have a before b. Key order in the
// input therefore has no effect on the text that is written. The empty second member means that
// the call has no result yet.
ConversationTurn assistant_with_call() {
  ConversationTurn turn = ConversationTurn::text(MessageRole::Assistant, "");
  turn.tool_calls = std::vector<ToolCallRecord>{{ToolCallRequest{"c1", "echo", object(R"({"b":1,"a":2})")}, {}}};
  return turn;
}

// The turn's own text must not reach any body, since the results replace it. One result is a
// string and the other a number: "ok" goes out without extra quotes and 5 becomes the text "5".
// The second is marked as an error, which shows in the Anthropic body as is_error true.
ConversationTurn tool_results() {
  ConversationTurn turn = ConversationTurn::text(MessageRole::Tool, "ignored");
  turn.tool_results = std::vector<ToolCallResult>{{"c1", "echo", Value("ok"), false}, {"c2", "sum", Value(5), true}};
  return turn;
}

TEST(OpenAiWireTest, ReasoningModelsSendOnlyTheTokenLimit) {
  ChatRequest r = user_request("o3-mini");
  // Temperature, tools and response format are all set here and all absent from the expected body,
  // so for this model name they are dropped without an error.
  r.temperature = 0.2;
  r.tools = std::vector<ToolDefinition>{echo_tool()};
  r.response_format = ResponseFormat{};
  r.max_tokens = 100;
  EXPECT_EQ(json(OpenAiWire::build_request(r, ReasoningMode::Detect, false)),
            R"({"max_completion_tokens":100,"messages":[{"content":"Hi","role":"user"}],"model":"o3-mini"})");
  // A further digit or letter straight after "o1" makes it a different name, and the match is case
  // sensitive. "o3-mini" above is still detected, so a hyphen may follow the number.
  for (std::string_view plain : {"o10", "o1mini", "O1-mini"}) EXPECT_FALSE(is_o_series_model(plain)) << plain;
  EXPECT_TRUE(is_o_series_model("o1"));

  // This model shares the max_completion_tokens key with the o-series but keeps its temperature,
  // so the two decisions must stay separate.
  ChatRequest g = user_request("gpt-5-mini");
  g.max_tokens = 50;
  g.temperature = 0.5;
  EXPECT_EQ(json(OpenAiWire::build_request(g, ReasoningMode::Detect, false)),
            R"({"max_completion_tokens":50,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-5-mini","temperature":0.5})");
  ChatRequest p = user_request("gpt-4o");
  p.max_tokens = 7;
  // Reasoning is switched off for this request, yet the last argument, true, is enough to select
  // the max_completion_tokens key.
  EXPECT_TRUE(json(OpenAiWire::build_request(p, ReasoningMode::No, true)).contains(R"("max_completion_tokens":7)"));
}

TEST(OpenAiWireTest, PlainRequestWithEveryField) {
  core::ScopedLogCapture capture;
  ChatRequest r;
  r.model = "gpt-4o";
  // An empty system prompt is still a prompt: it produces a system message with empty content,
  // unlike one that is not set.
  r.system_prompt = "";
  // One turn with two results becomes two tool messages, each with its own tool_call_id. The last
  // turn has the Tool role but no results, so there is no id to answer and it is left out.
  r.messages = {ConversationTurn::text(MessageRole::User, "Hi"), assistant_with_call(), tool_results(),
                ConversationTurn::text(MessageRole::Tool, "dropped")};
  // JSON has no form for infinity, so the field is omitted and one log event is recorded, while
  // the finite frequency_penalty beside it is kept.
  r.temperature = std::numeric_limits<double>::infinity();
  r.frequency_penalty = 0.5;
  r.seed = -3;
  r.n = 2;
  // Empty containers are treated differently: an empty logit_bias is written as {}, but the empty
  // tools list below leaves no key at all.
  r.logit_bias = std::map<std::string, std::int32_t>{};
  r.tools = std::vector<ToolDefinition>{};
  r.tool_choice = ToolChoice{ToolChoice::Kind::Function, "echo"};
  r.response_format = ResponseFormat{ResponseFormat::Kind::JsonSchema, "out", object(R"({"type":"object"})"), true};
  // In this body the call's arguments are a JSON document inside a string, hence the escaped
  // quotes. Keys at each level come out in alphabetical order, so a new field must be added to the
  // expected text at its sorted place.
  EXPECT_EQ(
      json(OpenAiWire::build_request(r, ReasoningMode::Detect, false)),
      R"({"frequency_penalty":0.5,"logit_bias":{},"messages":[{"content":"","role":"system"},{"content":"Hi","role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"echo"},"id":"c1","type":"function"}]},)"
      R"({"content":"ok","role":"tool","tool_call_id":"c1"},{"content":"5","role":"tool","tool_call_id":"c2"}],"model":"gpt-4o","n":2,)"
      R"("response_format":{"json_schema":{"name":"out","schema":{"type":"object"},"strict":true},"type":"json_schema"},"seed":-3,)"
      R"("tool_choice":{"function":{"name":"echo"},"type":"function"}})");
  EXPECT_EQ(capture.sink().events_named("morvel.llm.non_finite_sampling_field_dropped").size(), 1u);

  // The Ollama body carries tool-call arguments as JSON values.
  ChatRequest o = user_request("llama3");
  o.messages.push_back(assistant_with_call());
  EXPECT_TRUE(json(OpenAiWire::request_body(o)).contains(R"("arguments":{"a":2,"b":1})"));
}

TEST(OpenAiWireTest, ContentPartsForUserTurns) {
  ChatRequest r = user_request("gpt-4o");
  // Once parts are present they replace the turn's plain text, so "Hi" is gone from the body. An
  // empty MIME type is not filled in and gives "data:;base64,QUJD". For audio the format is sent
  // and the MIME type is not.
  r.messages[0].content_parts = std::vector<ContentPart>{
      TextPart{"look"}, ImagePart{"", "QUJD", std::nullopt}, AudioPart{"audio/wav", "wav", "UklG"}};
  EXPECT_EQ(json(OpenAiWire::build_request(r, ReasoningMode::Detect, false)),
            R"({"messages":[{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:;base64,QUJD"},"type":"image_url"},)"
            R"({"input_audio":{"data":"UklG","format":"wav"},"type":"input_audio"}],"role":"user"}],"model":"gpt-4o"})");
}

TEST(OpenAiWireTest, ResponseReading) {
  struct Row {
    std::string body;
    std::string error;
  };
  const std::vector<Row> failures = {
      {R"({"choices":[]})", "serialization error: missing choices[0] in OpenAI response"},
      {R"({"choices":[{}]})", "serialization error: missing message in OpenAI choice"},
  };
  for (const auto& row : failures) EXPECT_EQ(OpenAiWire::parse_response(row.body).error().message(), row.error);
  // The parser's position is part of the message. The line number is checked but the column is
  // left open, as it depends on where the parser stops.
  auto not_json = OpenAiWire::parse_response("nope");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().text.contains(" at line 1 column ")) << not_json.error().text;

  // The %s is a plain marker that with_reason replaces, not a printf format. The first call has
  // broken arguments and the second has good ones. The usage adds up to 3 + 4 = 7 but claims 8,
  // which matters for the usage report further down.
  const std::string calls =
      R"({"choices":[{"finish_reason":"%s","message":{"content":null,"tool_calls":[)"
      R"({"id":"a","function":{"name":"f","arguments":"{bad"}},{"id":"b","function":{"name":"g","arguments":"{\"x\":1}"}}]}}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":8}})";
  auto with_reason = [&](std::string reason) {
    std::string body = calls;
    body.replace(body.find("%s"), 2, reason);
    return body;
  };
  auto stop = OpenAiWire::parse_response(with_reason("stop")).value();
  // A null content reads as an empty string, so callers need no separate case for replies that
  // hold only tool calls.
  EXPECT_EQ(stop.content, "");
  // A call whose arguments are not JSON is kept, its text as it came, to be answered as failed.
  ASSERT_EQ(stop.tool_calls.size(), 2u);
  EXPECT_EQ(stop.tool_calls[0].id, "a");
  EXPECT_EQ(stop.tool_calls[0].arguments, Value("{bad"));
  ASSERT_TRUE(stop.tool_calls[0].malformed_arguments);
  EXPECT_TRUE(stop.tool_calls[0].malformed_arguments->contains(" at line 1 column ")) << *stop.tool_calls[0].malformed_arguments;
  EXPECT_EQ(stop.tool_calls[1].id, "b");
  EXPECT_FALSE(stop.tool_calls[1].malformed_arguments);
  // The reply says "stop", but the presence of tool calls turns the reason into ToolCall. A
  // "length" reason takes precedence over that, as the check after the usage shows.
  EXPECT_EQ(stop.finish_reason, FinishReason::ToolCall);
  // This reader passes the counts on as they came, including the total of 8 that does not match
  // its parts.
  EXPECT_EQ(stop.usage, (TokenUsage{3, 4, 8}));
  EXPECT_EQ(OpenAiWire::parse_response(with_reason("length"))->finish_reason, FinishReason::MaxIterations);

  // The same body read with a usage report is marked as not reported, because 8 is not 3 + 4. The
  // caller's record comes back inside the report, with attempt still 2.
  auto usage = OpenAiWire::parse_response_with_usage(with_reason("stop"), RequestRecord{{}, 2}).value().second;
  EXPECT_FALSE(usage.reported);
  EXPECT_EQ(usage.reason, UsageReport::Reason::Malformed);
  EXPECT_EQ(usage.record.attempt, 2u);
  // The marker sits after the last count, so a tail can add a total or leave the usage object
  // without one.
  const std::string ok = R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":3,"completion_tokens":4%s}})";
  auto report = [&](std::string tail) {
    std::string body = ok;
    body.replace(body.find("%s"), 2, tail);
    return OpenAiWire::parse_response_with_usage(body, {}).value();
  };
  EXPECT_EQ(report("").second.reason, UsageReport::Reason::Incomplete);
  // A missing total stays 0 and is not worked out as 3 + 4.
  EXPECT_EQ(report("").first.usage.total_tokens, 0u);
  EXPECT_TRUE(report(R"(,"total_tokens":7)").second.reported);
  // The total must be a JSON integer. 7.0 equals the sum but is a fraction in form, so it counts
  // as malformed.
  EXPECT_EQ(report(R"(,"total_tokens":7.0)").second.reason, UsageReport::Reason::Malformed);
  // Without a usage object the reason is Absent, which differs from Incomplete, where the object
  // exists but lacks a count. An empty message object is still a readable reply.
  EXPECT_EQ(OpenAiWire::parse_response_with_usage(R"({"choices":[{"message":{}}]})", {})->second.reason,
            UsageReport::Reason::Absent);
}

TEST(StreamLineTest, ThreeFamilies) {
  struct Row {
    WireProtocol wire;
    std::string line;
    std::optional<std::string> piece;
  };
  // The prefix is "data:" with a space, so the same payload without the space yields nothing. For
  // Gemini the first part alone is looked at: a function call in front hides the text "late". For
  // Anthropic a text_delta counts, while the JSON fragments of a tool input do not. The last row
  // has a valid OpenAI payload but a protocol that has no chat stream.
  const std::vector<Row> rows = {
      {WireProtocol::OpenAiChat, "data: [DONE]", std::nullopt},
      {WireProtocol::OpenAiChat, "data:  [DONE]  ", std::nullopt},
      {WireProtocol::OpenAiChat, R"(data:{"choices":[{"delta":{"content":"Hi"}}]})", std::nullopt},
      {WireProtocol::OpenAiChat, "event: ping", std::nullopt},
      {WireProtocol::OpenAiChat, R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", "Hi"},
      {WireProtocol::OpenAiChat, R"(data: {"choices":[{"delta":{"content":null}}]})", std::nullopt},
      {WireProtocol::MistralChat, R"(data: {"choices":[{"delta":{"content":"m"}}]})", "m"},
      {WireProtocol::GoogleGenerateContent, "data: ", std::nullopt},
      {WireProtocol::GoogleGenerateContent,
       R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{}},{"text":"late"}]}}]})", std::nullopt},
      {WireProtocol::GoogleGenerateContent, R"(data: {"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", "g"},
      {WireProtocol::AnthropicMessages,
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})", "a"},
      {WireProtocol::AnthropicMessages,
       R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", std::nullopt},
      {WireProtocol::HuggingFaceInference, R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_stream_line(row.wire, row.line), row.piece) << row.line;
}

TEST(AnthropicWireTest, RequestBodies) {
  ChatRequest r;
  r.model = "claude-x";
  // A System turn in the message list is skipped. The empty assistant turn is kept and has a plain
  // string as content, not a list of blocks.
  r.messages = {ConversationTurn::text(MessageRole::System, "ignored"), ConversationTurn::text(MessageRole::User, "Hi"),
                ConversationTurn::text(MessageRole::Assistant, ""), assistant_with_call(), tool_results()};
  // Index 3 is the turn with the tool call. Giving it text adds a text block in front of the
  // tool_use block.
  r.messages[3].content = "Hi";
  // Required has another name in this format and is written as type "any".
  r.tool_choice = ToolChoice{ToolChoice::Kind::Required, {}};
  r.top_k = 5;
  // With no limit set in the request, max_tokens is filled in as 1024. Both tool results go into
  // one message with the user role, in contrast to the separate messages of the OpenAI body.
  EXPECT_EQ(json(AnthropicWire::build_request(r)),
            R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"},{"content":"","role":"assistant"},)"
            R"({"content":[{"text":"Hi","type":"text"},{"id":"c1","input":{"a":2,"b":1},"name":"echo","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"ok","is_error":false,"tool_use_id":"c1","type":"tool_result"},)"
            R"({"content":"5","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],)"
            R"("model":"claude-x","tool_choice":{"type":"any"},"top_k":5})");

  ChatRequest s = user_request("claude-x");
  s.max_tokens = 10;
  ToolDefinition bare = echo_tool();
  // Two tools with the same name are both kept. The strict schema below adds one more, which gives
  // the three entries checked.
  s.tools = std::vector<ToolDefinition>{bare, bare};
  s.tool_choice = ToolChoice{ToolChoice::Kind::Auto, {}};
  // A strict schema is expressed as an extra tool named after the format, with the schema as its
  // input. The tool choice is then set to that tool, overriding the Auto asked for above.
  s.response_format = ResponseFormat{ResponseFormat::Kind::JsonSchema, "out", object(R"({"type":"object"})"), true};
  Value strict = AnthropicWire::build_request(s);
  const auto& tools = strict.as_object()->get("tools")->array_unchecked();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(json(tools[2]), R"({"description":"Output structured data as out","input_schema":{"type":"object"},"name":"out"})");
  EXPECT_EQ(json(*strict.as_object()->get("tool_choice")), R"({"name":"out","type":"tool"})");
  EXPECT_EQ(json(*strict.as_object()->get("max_tokens")), "10");

  ChatRequest j = user_request("claude-x");
  // An empty system prompt adds nothing here: the JSON instruction stands alone, without a blank
  // line in front.
  j.system_prompt = "";
  j.response_format = ResponseFormat{};
  EXPECT_EQ(*AnthropicWire::build_request(j).as_object()->get("system")->as_str(), "You must respond with valid JSON.");
  j.system_prompt = "Be brief.";
  // When strict is false no tool is added. The schema is written into the system text instead,
  // with sorted keys, after the caller's prompt and a blank line.
  j.response_format = ResponseFormat{ResponseFormat::Kind::JsonSchema, "out", object(R"({"b":1,"a":2})"), false};
  EXPECT_EQ(*AnthropicWire::build_request(j).as_object()->get("system")->as_str(),
            "Be brief.\n\nYou must respond with valid JSON matching the schema for `out`:\n{\"a\":2,\"b\":1}");

  ChatRequest a = user_request("claude-x");
  // Audio parts are left out and the remaining parts keep their order. The image detail "high" has
  // no place in the block and is dropped too.
  a.messages[0].content_parts =
      std::vector<ContentPart>{AudioPart{"a", "wav", "x"}, TextPart{"t"}, AudioPart{"a", "wav", "y"}, ImagePart{"image/png", "QQ", "high"}};
  EXPECT_EQ(json(*AnthropicWire::build_request(a).as_object()->get("messages")),
            R"([{"content":[{"text":"t","type":"text"},{"source":{"data":"QQ","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])");

  // The Bedrock body names a version in place of the model. The Direct body has no version field,
  // so the two must not share that step.
  Value bedrock = AnthropicWire::cloud_request_body(user_request("claude-x"), AnthropicCloud::Bedrock);
  EXPECT_FALSE(bedrock.as_object()->contains("model"));
  EXPECT_EQ(*bedrock.as_object()->get("anthropic_version")->as_str(), "bedrock-2023-05-31");
  EXPECT_FALSE(AnthropicWire::cloud_request_body(user_request("c"), AnthropicCloud::Direct).as_object()->contains("anthropic_version"));
}

TEST(AnthropicWireTest, ResponseReading) {
  // Text blocks are joined with nothing between them. The total is calculated, 12 + 30 = 42, as
  // the reply has none, and a missing stop_reason reads as Stop.
  auto text = AnthropicWire::parse_response(
      R"({"content":[{"type":"text","text":"Hello"},{"type":"text","text":"World"}],"usage":{"input_tokens":12,"output_tokens":30}})");
  EXPECT_EQ(text->content, "HelloWorld");
  EXPECT_EQ(text->usage, (TokenUsage{12, 30, 42}));
  EXPECT_EQ(text->finish_reason, FinishReason::Stop);
  // The second block has no input and is not turned into a call. A negative count is raised to 0
  // before adding, so the total is 0 + 2 = 2. The remaining call outweighs "end_turn".
  auto tool = AnthropicWire::parse_response(
      R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{}},{"type":"tool_use","id":"u","name":"g"}],"stop_reason":"end_turn","usage":{"input_tokens":-1,"output_tokens":2}})");
  EXPECT_EQ(tool->tool_calls.size(), 1u);
  EXPECT_EQ(tool->finish_reason, FinishReason::ToolCall);
  EXPECT_EQ(tool->usage, (TokenUsage{0, 2, 2}));
  // Running out of tokens outranks a tool_use block, as it does in the OpenAI reader.
  EXPECT_EQ(AnthropicWire::parse_response(R"({"content":[{"type":"tool_use","id":"t","name":"f","input":1}],"stop_reason":"max_tokens"})")
                ->finish_reason,
            FinishReason::MaxIterations);
  // Valid JSON of an unexpected shape gives an empty reply, whereas text that does not parse gives
  // an error.
  EXPECT_EQ(AnthropicWire::parse_response("[]")->content, "");
  EXPECT_FALSE(AnthropicWire::parse_response("{"));
}

TEST(GeminiWireTest, RequestBodies) {
  core::ScopedLogCapture capture;
  EXPECT_EQ(json(GeminiWire::build_request(user_request("gemini-2"))), R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}]})");
  ChatRequest nan = user_request("gemini-2");
  // NaN is dropped like infinity. It was the only generation setting, so the generationConfig
  // object disappears as well and no empty one is left.
  nan.temperature = std::nan("");
  EXPECT_EQ(json(GeminiWire::build_request(nan)), R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}]})");

  ChatRequest r;
  r.model = "gemini-2";
  r.system_prompt = "sys";
  ConversationTurn two_calls = assistant_with_call();
  // Both calls now have the same id. No id is written in this body, so the repeat does no harm and
  // both calls appear.
  two_calls.tool_calls->push_back(two_calls.tool_calls->front());
  // Assistant turns get the role "model" and tool results the role "function". Results are tied to
  // calls by function name, here "echo" and "sum".
  r.messages = {ConversationTurn::text(MessageRole::Assistant, ""), two_calls, tool_results()};
  r.max_tokens = 256;
  r.n = 2;
  r.tools = std::vector<ToolDefinition>{echo_tool()};
  // Tools are present, so the response format is removed: generationConfig holds the candidate
  // count and token limit but no MIME type or schema.
  r.response_format = ResponseFormat{ResponseFormat::Kind::JsonSchema, "out", object(R"({"type":"object"})"), true};
  EXPECT_EQ(json(GeminiWire::build_request(r)),
            R"({"contents":[{"parts":[{"text":""}],"role":"model"},)"
            R"({"parts":[{"functionCall":{"args":{"a":2,"b":1},"name":"echo"}},{"functionCall":{"args":{"a":2,"b":1},"name":"echo"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"echo","response":{"content":"ok"}}},{"functionResponse":{"name":"sum","response":{"content":"5"}}}],"role":"function"}],)"
            R"("generationConfig":{"candidateCount":2,"maxOutputTokens":256},"systemInstruction":{"parts":[{"text":"sys"}]},)"
            R"("tools":[{"functionDeclarations":[{"description":"Echo a message","name":"echo","parameters":{"properties":{"message":{"type":"string"}},"required":["message"],"type":"object"}}]}]})");
  // The event is looked up by its complete message, so any change to that wording has to be made
  // here too.
  EXPECT_EQ(capture.sink().events_named(
                    "Gemini: tools and response_format both present. Stripping response_format (Gemini 2.5 does not "
                    "support both). JSON output will be guided by system prompt instead.")
                .size(),
            1u);
  ChatRequest f = user_request("gemini-2");
  f.temperature = 0.2;
  // Without tools the response format is kept and becomes a JSON MIME type next to the
  // temperature.
  f.response_format = ResponseFormat{};
  EXPECT_EQ(json(*GeminiWire::build_request(f).as_object()->get("generationConfig")),
            R"({"responseMimeType":"application/json","temperature":0.2})");
}

TEST(GeminiWireTest, ResponseReading) {
  // A reply without candidates is not an error. The total is taken as reported, 4, and not
  // recalculated as 1 + 2.
  auto usage_only = GeminiWire::parse_response(R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":4}})");
  EXPECT_EQ(usage_only->usage, (TokenUsage{1, 2, 4}));
  EXPECT_EQ(usage_only->finish_reason, FinishReason::Stop);
  // Text before and after a function call is joined into one string. The call has no id in the
  // reply, so one is made from "fc_" and its name, and two calls to the same function would be
  // given equal ids by that rule. Arguments that are an array do not cause the call to be refused.
  auto calls = GeminiWire::parse_response(
      R"({"candidates":[{"content":{"parts":[{"text":"ab"},{"functionCall":{"name":"f","args":[1]}},{"text":"cd"}]},"finishReason":"MAX_TOKENS"}]})");
  EXPECT_EQ(calls->content, "abcd");
  ASSERT_EQ(calls->tool_calls.size(), 1u);
  EXPECT_EQ(calls->tool_calls[0].id, "fc_f");
  EXPECT_EQ(calls->finish_reason, FinishReason::MaxIterations);
  EXPECT_FALSE(GeminiWire::parse_response("x"));
}

TEST(WireProtocolTest, SwitchRoutesAndHuggingFaceIsEmbeddingOnly) {
  core::ScopedLogCapture capture;
  // Building a request returns a plain Value and cannot report failure, so the unsupported
  // protocol shows itself as an empty object and one log event. Reading a reply can fail and
  // returns an error.
  EXPECT_EQ(json(serialize_chat_request(WireProtocol::HuggingFaceInference, user_request("m"), ReasoningMode::Detect, false)), "{}");
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(parse_chat_response(WireProtocol::HuggingFaceInference, "{}").error(),
            "wire_protocol.parse_chat_response: HuggingFace Inference is embedding-only");
  // The error text names OpenAI because this protocol's replies go through the OpenAI reader.
  EXPECT_EQ(parse_chat_response(WireProtocol::CohereGenerate, "{}").error(),
            "serialization error: missing choices[0] in OpenAI response");
  EXPECT_EQ(parse_chat_response(WireProtocol::AnthropicMessages, R"({"content":[{"type":"text","text":"x"}]})")->content, "x");
}

TEST(ContentPartTest, StoredTurnsRoundTrip) {
  ConversationTurn turn = ConversationTurn::text(MessageRole::User, "look");
  // 1700000000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC, the time in the expected
  // text.
  turn.timestamp = core::Timestamp{1700000000, 0};
  turn.content_parts = std::vector<ContentPart>{ImagePart{"image/png", "QQ", std::nullopt}};
  std::string text = conversation_turn_to_json(turn);
  // Stored turns have a fixed field order, not the sorted keys of the wire bodies. Optional values
  // that are not set, such as the image detail and the tool calls, leave no key, and must read
  // back as unset.
  EXPECT_EQ(text,
            R"({"role":"user","content":"look","content_parts":[{"type":"image","mime_type":"image/png","data_base64":"QQ"}],)"
            R"("timestamp":"2023-11-14T22:13:20Z"})");
  auto back = conversation_turn_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_FALSE(std::get<ImagePart>(back->content_parts->front()).detail);
  EXPECT_EQ(back->timestamp, turn.timestamp);
  EXPECT_FALSE(back->tool_calls);

  ConversationTurn tool = ConversationTurn::text(MessageRole::Assistant, "");
  // The result is the number 5 and has to come back as a number, not as the text "5" that the wire
  // bodies carry.
  tool.tool_calls = std::vector<ToolCallRecord>{{ToolCallRequest{"c1", "echo", object(R"({"a":1})")},
                                                 ToolCallResult{"c1", "echo", Value(5), false}}};
  auto tool_back = conversation_turn_from_json(conversation_turn_to_json(tool));
  ASSERT_TRUE(tool_back);
  EXPECT_EQ(tool_back->tool_calls->front().request, tool.tool_calls->front().request);
  EXPECT_EQ(tool_back->tool_calls->front().result->content, Value(5));

  struct Bad {
    std::string text, error;
  };
  // Reading is strict: a repeated key is refused rather than the last one winning, and unknown
  // roles or part types are errors. The audio row lacks two fields, and the first of them, format,
  // is the one reported.
  const std::vector<Bad> bad = {
      {R"({"role":"user","timestamp":"2023-11-14T22:13:20Z"})", "missing field `content`"},
      {R"({"role":"user","content":"a","content":"b","timestamp":"2023-11-14T22:13:20Z"})", "duplicate field `content`"},
      {R"({"role":"user","content":"a","content_parts":[{"type":"video"}],"timestamp":"2023-11-14T22:13:20Z"})",
       "unknown variant `video`"},
      {R"({"role":"user","content":"a","content_parts":[{"type":"audio","mime_type":"a"}],"timestamp":"2023-11-14T22:13:20Z"})",
       "missing field `format`"},
      {R"({"role":"robot","content":"a","timestamp":"2023-11-14T22:13:20Z"})", "unknown variant `robot`"},
  };
  for (const auto& row : bad) {
    auto result = conversation_turn_from_json(row.text);
    ASSERT_FALSE(result) << row.text;
    // Only the start of the message is compared, so detail after it may change.
    EXPECT_TRUE(result.error().message.starts_with(row.error)) << result.error().to_string();
  }
  EXPECT_EQ(json(gemini_content_parts({AudioPart{"audio/mp3", "mp3", "x"}})), R"([{"inlineData":{"data":"x","mimeType":"audio/mp3"}}])");
  // No parts give an empty array, not null.
  EXPECT_EQ(json(anthropic_content_blocks({})), "[]");
}

TEST(MockProviderTest, ScriptThenQueueThenDefault) {
  // Script steps are used first, one for each call: a list of tool calls, then a text. Queued
  // responses come after the script and the default after the queue, even though "queued" is added
  // before the first call.
  MockLlmProvider mock({std::vector<ToolCallRequest>{{"c1", "echo", object(R"({"message":"hi"})")}},
                        MockScriptText{"all done"}});
  mock.add_response("queued");
  auto first = mock.complete(user_request("m", "one"));
  EXPECT_EQ(first.finish_reason, FinishReason::ToolCall);
  EXPECT_EQ(first.tool_calls.size(), 1u);
  EXPECT_EQ(first.content, "");
  EXPECT_EQ(mock.complete(user_request("m")).content, "all done");
  EXPECT_EQ(mock.complete(user_request("m")).content, "queued");
  EXPECT_EQ(mock.complete(user_request("m")).content, "Mock response");
  mock.set_default_response("changed");
  // A request without messages has no prompt to record. It still uses up a queued response and
  // counts as a call, which is why there are 5 calls but 4 prompts.
  ChatRequest empty;
  mock.add_response("for-empty");
  EXPECT_EQ(mock.complete(empty).content, "for-empty");
  EXPECT_EQ(mock.call_count(), 5u);
  EXPECT_EQ(mock.prompt_history().size(), 4u);
  // The prompt recorded is the text of the last turn whatever its role, so the assistant's "said"
  // is stored and not the user's "Hi".
  ChatRequest assistant_last = user_request("m");
  assistant_last.messages.push_back(ConversationTurn::text(MessageRole::Assistant, "said"));
  mock.complete(assistant_last);
  EXPECT_EQ(mock.last_prompt(), "said");
  mock.reset();
  EXPECT_EQ(mock.call_count(), 0u);
  EXPECT_FALSE(mock.last_prompt());
  EXPECT_TRUE(mock.prompt_history().empty());
  // The reset clears the count and the history but keeps the changed default. It does not start
  // the script again, or this call would return tool calls.
  EXPECT_EQ(mock.complete(user_request("m")).content, "changed");
}

}  // namespace
}  // namespace rudivir::morvel
