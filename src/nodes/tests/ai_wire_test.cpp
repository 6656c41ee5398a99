// The pure parts of model-provider access: provider detection, model and key resolution,
// the key-header test, the governance gate, request bodies written byte for byte, reply
// readers, JSON extraction from model answers and the shared message texts.
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/governance_posture.h"
#include "core/json.h"
#include "nodes/ai/chat_wire.h"
#include "nodes/ai/provider.h"
#include "nodes/ai/sentiment_node.h"
#include "nodes/ai/summarization_node.h"
#include "nodes/ai/classification_node.h"
#include "nodes/ai/text_analysis.h"
#include "nodes/tests/ai_test_support.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::ai {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::json;

using testing::ScopedEnv;

// A nullopt expectation marks a name that must be refused. The mixed-case entries show that
// matching runs on the lower-cased name, while the error has to quote the model exactly as it was
// passed in.
TEST(AiProvider, DetectsProviderFromLowerCasedPrefix) {
  // The dash belongs to the prefix, and nothing has to follow it: "o4-" alone is accepted, while
  // "o1" and "deepseek" are refused although they come within one character of a known prefix.
  const std::pair<std::string_view, std::optional<AiProvider>> cases[] = {
      {"GPT-4o", AiProvider::OpenAI},        {"O3-mini", AiProvider::OpenAI},     {"o4-", AiProvider::OpenAI},
      {"Claude-3", AiProvider::Anthropic},   {"gemini-1.5-pro", AiProvider::Google},
      {"mixtral-8x7b", AiProvider::Mistral}, {"mistral-large", AiProvider::Mistral},
      {"command-r", AiProvider::Cohere},     {"deepseek-chat", AiProvider::DeepSeek},
      {"o1", std::nullopt},                  {"deepseek", std::nullopt},          {"text-embedding-3-small", std::nullopt},
  };
  for (const auto& [model, expected] : cases) {
    auto got = detect_provider(model);
    if (expected) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which is
      // undefined when it holds an error.
      ASSERT_TRUE(got) << model;
      EXPECT_EQ(*got, *expected) << model;
    } else {
      ASSERT_FALSE(got) << model;
      // The message lists the accepted prefixes in a fixed order, so adding or reordering a prefix
      // means changing this text too.
      EXPECT_EQ(got.error().message(),
                fmt::format("invalid input 'model': expected model name with recognized prefix (gpt-, o1-, o3-, o4-, "
                            "claude-, gemini-, mistral-, mixtral-, command-, deepseek-), got {}",
                            model));
    }
  }
}

// A non-empty string input wins over the environment. An empty string or a value of another type,
// such as the number 3, is not an error; it falls through to the variable.
TEST(AiProvider, ModelFromNonEmptyInputElseEnvironment) {
  ScopedEnv env("RUDIVIR_TEST_MODEL_VAR", "gpt-from-env");
  EXPECT_EQ(*resolve_model(ValueMap{{"model", Value("claude-x")}}, "RUDIVIR_TEST_MODEL_VAR"), "claude-x");
  EXPECT_EQ(*resolve_model(ValueMap{{"model", Value("")}}, "RUDIVIR_TEST_MODEL_VAR"), "gpt-from-env");
  EXPECT_EQ(*resolve_model(ValueMap{{"model", Value(3)}}, "RUDIVIR_TEST_MODEL_VAR"), "gpt-from-env");
  // This second guard on the same variable saves "gpt-from-env" and sets an empty value. Guards
  // are destroyed in reverse order, so the variable steps back through that value to whatever it
  // held before the test. An empty variable counts as no model at all.
  ScopedEnv empty("RUDIVIR_TEST_MODEL_VAR", "");
  EXPECT_EQ(resolve_model(ValueMap{}, "RUDIVIR_TEST_MODEL_VAR").error().message(),
            "node execution failed: no model specified: provide 'model' input or set RUDIVIR_TEST_MODEL_VAR in .env");
}

// Google has two variables, and GOOGLE_API_KEY is tried before GEMINI_API_KEY. The guards are
// stacked and stay alive to the end of the test, so each one changes the state left by those above
// it.
TEST(AiProvider, ApiKeyLookupOrderAndMessage) {
  // Set to empty rather than removed, to show that an empty key does not stop the lookup from
  // moving on to GEMINI_API_KEY.
  ScopedEnv google("GOOGLE_API_KEY", "");
  ScopedEnv gemini("GEMINI_API_KEY", "gem");
  EXPECT_EQ(*provider_api_key(AiProvider::Google), "gem");
  // GEMINI_API_KEY still holds "gem" here, so getting "goo" proves the order and not just that
  // some key was found.
  ScopedEnv google_set("GOOGLE_API_KEY", "goo");
  EXPECT_EQ(*provider_api_key(AiProvider::Google), "goo");
  // Both variables have to go before the failure can be seen; with only this one removed, the
  // lookup would return "gem" again.
  ScopedEnv no_google("GOOGLE_API_KEY", std::nullopt);
  ScopedEnv no_gemini("GEMINI_API_KEY", std::nullopt);
  EXPECT_EQ(provider_api_key(AiProvider::Google).error().message(),
            "node execution failed: API key not found for provider Google: set GOOGLE_API_KEY or GEMINI_API_KEY in .env");
  // DeepSeek has a single variable, so its message names one where Google's joins two with "or".
  ScopedEnv no_deepseek("DEEPSEEK_API_KEY", std::nullopt);
  EXPECT_EQ(provider_api_key(AiProvider::DeepSeek).error().message(),
            "node execution failed: API key not found for provider DeepSeek: set DEEPSEEK_API_KEY in .env");
}

TEST(AiProvider, KeyHeaderRefusesControlBytesButNotTab) {
  EXPECT_TRUE(google_key_header_value("abc\tdef"));
  // The explicit length 3 keeps the NUL case honest: built from the bare literal, the view would
  // end at the NUL and hold only "a", which has no control byte to refuse.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\x7f"), std::string_view("a\0b", 3)}) {
    auto refused = google_key_header_value(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "node execution failed: invalid x-goog-api-key header: failed to parse header value");
    // The key never appears in the message.
    EXPECT_EQ(refused.error().message().find(bad), std::string::npos);
  }
}

// The required flag is an override shared by the whole process, so it must be cleared before any
// assertion that can leave the test early.
TEST(AiProvider, GovernanceGateNamesTheNodeAndHonoursOptOut) {
  core::set_governance_required(true);
  // Only stored here and checked after the override is cleared. A failing ASSERT returns at once,
  // and the forced posture would then leak into later tests.
  auto refused = check_ai_governance_gate("LLMNode", false);
  EXPECT_TRUE(check_ai_governance_gate("LLMNode", true));
  // With the posture off, the gate passes even though the node has not opted out.
  core::set_governance_required(false);
  EXPECT_TRUE(check_ai_governance_gate("LLMNode", false));
  core::clear_governance_required_override();
  ASSERT_FALSE(refused);
  const std::string text = refused.error().message();
  // Start, middle and end are checked separately, which leaves the wording in between free to
  // change. The line breaks inside the quoted pieces are part of the message.
  EXPECT_TRUE(text.starts_with("node execution failed: A bare un-governed real-egress client was constructed while the "
                               "RUDIVIR_GOVERNANCE_REQUIRED\nposture is active — a direct model call"));
  EXPECT_NE(text.find("allowed. Remedies for the LLMNode node, whose direct model egress"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(2) set \"ungoverned\": true in the node's build-time config to opt this\n"
                             "latency/cost-sensitive path out of governance."));
}

TEST(AiProvider, StatusTextsAndExcerpts) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a known reason phrase still gives a text, with a placeholder after the number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  const std::string ascii(600, 'x');
  // The limit counts bytes: 600 ASCII characters are cut to exactly 500.
  EXPECT_EQ(utf8_excerpt(ascii).size(), 500u);
  // Bytes 500 and 501 (1-based) form one two-byte character: it is left out whole.
  const std::string split = std::string(499, 'x') + "\xC3\xA9" + std::string(99, 'y');
  // The excerpt may therefore be shorter than the limit: 499 bytes here, since keeping byte 500
  // would leave half a character and invalid UTF-8.
  EXPECT_EQ(utf8_excerpt(split), std::string(499, 'x'));
  // Leading blanks, the newline followed by a space and the trailing no-break space add no empty
  // words to the count.
  EXPECT_EQ(word_count(" one\ttwo\n three\xC2\xA0"), 3u);
  EXPECT_EQ(word_count(" \n\t"), 0u);
}

// One conversation with its sampling settings, and the exact body expected in each of the three
// request formats. The string views point at literals, so they stay valid for the whole run.
struct BodyCase {
  std::string_view name;
  std::vector<ChatMessage> messages;
  // Without a value the key is left out of the body; a value JSON cannot express, such as
  // infinity, is written as null instead.
  std::optional<double> temperature;
  // Without a value the Anthropic body still carries 4096, while the other two leave the limit
  // out.
  std::optional<std::int64_t> max_tokens;
  std::string_view openai;
  std::string_view anthropic;
  std::string_view google;
};

// Bodies are compared as whole strings, so an extra key, a missing key or a changed key order
// fails the test.
TEST(AiWire, RequestBodiesAreMinimalWithSortedKeys) {
  // Two system messages show the difference between formats: OpenAI keeps both in the list, while
  // Anthropic and Google lift them out and join them as "A\nB". Google also renames the role
  // "assistant" to "model", and the "tool" role in the last case becomes "user".
  const std::vector<ChatMessage> two_systems = {{"system", "A"}, {"system", "B"}, {"user", "hi"}, {"assistant", "yo"}};
  const BodyCase cases[] = {
      {"system only", {{"system", "S"}}, std::nullopt, std::nullopt,
       R"({"messages":[{"content":"S","role":"system"}],"model":"m"})",
       R"({"max_tokens":4096,"messages":[],"model":"m","system":"S"})",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"S"}]}})"},
      {"two systems and sampling", two_systems, 0.5, 100,
       R"({"max_tokens":100,"messages":[{"content":"A","role":"system"},{"content":"B","role":"system"},{"content":"hi","role":"user"},{"content":"yo","role":"assistant"}],"model":"m","temperature":0.5})",
       R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"},{"content":"yo","role":"assistant"}],"model":"m","system":"A\nB","temperature":0.5})",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},{"parts":[{"text":"yo"}],"role":"model"}],"generationConfig":{"maxOutputTokens":100,"temperature":0.5},"systemInstruction":{"parts":[{"text":"A\nB"}]}})"},
      {"non-finite temperature", {{"tool", "t"}}, std::numeric_limits<double>::infinity(), std::nullopt,
       R"({"messages":[{"content":"t","role":"tool"}],"model":"m","temperature":null})",
       R"({"max_tokens":4096,"messages":[{"content":"t","role":"tool"}],"model":"m","temperature":null})",
       R"({"contents":[{"parts":[{"text":"t"}],"role":"user"}],"generationConfig":{"temperature":null}})"},
  };
  for (const BodyCase& c : cases) {
    // The empty tool list must leave no "tools" key behind.
    EXPECT_EQ(core::to_json(build_openai_chat_body("m", c.messages, {}, c.temperature, c.max_tokens)), c.openai) << c.name;
    EXPECT_EQ(core::to_json(build_anthropic_messages_body("m", c.messages, {}, c.temperature, c.max_tokens)), c.anthropic)
        << c.name;
    // The Google builder takes no model name, and none appears in its expected body.
    EXPECT_EQ(core::to_json(build_google_generate_body(c.messages, c.temperature, c.max_tokens)), c.google) << c.name;
  }
}

// Each tool is unwrapped from its "function" object and "parameters" becomes "input_schema". A
// missing description turns into an empty string and a missing schema into {"type":"object"}.
TEST(AiWire, AnthropicToolsConvertOrAreLeftOut) {
  ValueArray tools;
  tools.push_back(json(R"({"type":"function","function":{"name":"f","parameters":{"type":"object","required":["a"]}}})"));
  // This one has no name and is dropped without failing the request, so three tools go in and two
  // come out.
  tools.push_back(json(R"({"type":"function","function":{"description":"d"}})"));
  // The outer "type" is absent here, and the tool is converted all the same.
  tools.push_back(json(R"({"function":{"name":"g","description":"gd"}})"));
  EXPECT_EQ(core::to_json(build_anthropic_messages_body("m", {{"user", "u"}}, tools, std::nullopt, std::nullopt)),
            R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"}],"model":"m","tools":[)"
            R"({"description":"","input_schema":{"required":["a"],"type":"object"},"name":"f"},)"
            R"({"description":"gd","input_schema":{"type":"object"},"name":"g"}]})");
}

// The readers turn three reply shapes into the same ChatReply, with defaults for absent fields and
// errors only where the main structure is missing.
TEST(AiWire, ReplyReadersMapTextToolsFinishAndUsage) {
  auto openai = parse_openai_reply(json(
      R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"f"}},{"id":2},)"
      R"({"id":"c3","function":{"name":"g","arguments":"{\"x\":1}"}}]},"finish_reason":""}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":12.0,"total_tokens":99999999999999999999}})"));
  ASSERT_TRUE(openai);
  // A null content reads as empty text, which is how a reply made only of tool calls looks.
  EXPECT_EQ(openai->text, "");
  // An empty finish reason is kept as it came; the default "stop" applies when the field is
  // absent, as in the next reply.
  EXPECT_EQ(openai->finish_reason, "");
  // The entry with a numeric id and no function is skipped, leaving c1 and c3. Since c1 has no
  // arguments it gets "{}", so the field still parses as JSON.
  ASSERT_EQ(openai->tool_calls.size(), 2u);
  EXPECT_EQ(openai->tool_calls[0].arguments, "{}");
  EXPECT_EQ(openai->tool_calls[1].arguments, R"({"x":1})");
  EXPECT_EQ(openai->usage.prompt, 3);
  EXPECT_EQ(openai->usage.completion, 0);  // 12.0 is not an integer count
  EXPECT_EQ(openai->usage.total, 0);       // beyond 64 bits

  // A null message counts as present and gives an empty reply, unlike a choice with no "message"
  // key, which is refused below.
  auto null_message = parse_openai_reply(json(R"({"choices":[{"message":null}]})"));
  ASSERT_TRUE(null_message);
  EXPECT_EQ(null_message->finish_reason, "stop");

  auto anthropic = parse_anthropic_reply(json(
      R"({"content":[{"type":"text","text":""},{"text":"B"},{"type":"image","text":"no"},)"
      R"({"type":"tool_use","id":"t","name":"n","input":{"b":1,"a":2}}],"usage":{"input_tokens":10,"output_tokens":5}})"));
  ASSERT_TRUE(anthropic);
  // The block without a type is read as text, while the image block is ignored despite its "text"
  // field.
  EXPECT_EQ(anthropic->text, "B");
  EXPECT_EQ(anthropic->finish_reason, "end_turn");
  ASSERT_EQ(anthropic->tool_calls.size(), 1u);
  // The input arrives as an object and is written back to a string, which sorts its keys.
  EXPECT_EQ(anthropic->tool_calls[0].arguments, R"({"a":2,"b":1})");
  // No total is sent in this reply, so it is the sum 10 + 5.
  EXPECT_EQ(anthropic->usage.total, 15);
  // A newline goes in only once some text has been gathered. Above, "" then "B" gives "B"; here
  // "A" then "" gives "A\n".
  EXPECT_EQ(parse_anthropic_reply(json(R"({"content":[{"text":"A"},{"text":""}]})"))->text, "A\n");

  auto google = parse_google_reply(json(
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"x":1},{"text":"b"}]}},{"content":{"parts":[{"text":"z"}]}}],)"
      R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":4}})"));
  ASSERT_TRUE(google);
  // Parts are joined with no separator, the part without text is skipped, and the second
  // candidate's "z" is not used.
  EXPECT_EQ(google->text, "ab");
  EXPECT_EQ(google->finish_reason, "STOP");
  // The reported total of 4 is kept, although the two counts add up to 3.
  EXPECT_EQ(core::to_json(usage_to_value(google->usage)), R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":4})");

  // A missing array quotes the whole reply in the error, while an empty one does not. The prefix
  // shared by these errors is added in the loop.
  const std::pair<std::expected<ChatReply, core::NodeError>, std::string_view> failures[] = {
      {parse_openai_reply(json(R"({"error":"x"})")), R"(OpenAI response missing 'choices' array: {"error":"x"})"},
      {parse_openai_reply(json(R"({"choices":[]})")), "OpenAI response has empty 'choices' array"},
      {parse_openai_reply(json(R"({"choices":[{}]})")), "OpenAI response choice missing 'message'"},
      {parse_anthropic_reply(json(R"({"content":"x"})")), R"(Anthropic response missing 'content' array: {"content":"x"})"},
      {parse_google_reply(json(R"({})")), "Google response missing 'candidates' array: {}"},
      {parse_google_reply(json(R"({"candidates":[]})")), "Google response has empty 'candidates' array"},
  };
  for (const auto& [result, message] : failures) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), fmt::format("node execution failed: {}", message));
  }
}

TEST(TextAnalysis, ExtractsJsonBlockFromAnswers) {
  // Text around the braces is cut away when prose comes first, but an answer that starts with a
  // brace after leading blanks keeps its tail, as "trailing" shows. A fence may hold an array, may
  // be left unclosed, and may be empty, which succeeds with an empty block.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Here you go: {\"a\": 1} thanks", "{\"a\": 1}"},
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"  \n{\"a\": 1} trailing", "{\"a\": 1} trailing"},
      {"```json```", ""},
      {"```json\n[1, 2]\n```", "[1, 2]"},
      {"```json {\"a\":1}", "{\"a\":1}"},
  };
  for (const auto& [answer, block] : cases) {
    auto got = extract_json_block(answer);
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(*got, block) << answer;
  }
  EXPECT_EQ(extract_json_block("no json here").error().message(),
            "node execution failed: could not extract JSON from classification response: no json here");
  // Both braces are present but in the wrong order, at positions 9 and 0, so there is no valid
  // range to cut and the answer is refused.
  EXPECT_FALSE(extract_json_block("} before {"));
}

// Each builder puts the instructions in message 0 and the text to work on in message 1. The
// prompts are pinned word for word because the models are told to answer in the format they
// describe.
TEST(TextAnalysis, MessagesOfTheThreeNodes) {
  const auto plain = build_sentiment_messages("great", {}, true);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].content,
            "You are a sentiment analysis system. Analyze the sentiment of the given text.\n"
            "Respond ONLY with valid JSON in this exact format:\n"
            "{\"sentiment\": \"positive|negative|neutral|mixed\", \"score\": 0.85, \"confidence\": 0.92, "
            "\"reasoning\": \"brief explanation\"}\n"
            "- sentiment: one of \"positive\", \"negative\", \"neutral\", or \"mixed\"\n"
            "- score: float from 0.0 (most negative) to 1.0 (most positive), 0.5 is neutral\n"
            "- confidence: float from 0.0 to 1.0 indicating how confident you are\n"
            "- reasoning: brief explanation of your assessment\n\n"
            "Do not include any text outside the JSON object.");
  EXPECT_EQ(plain[1].content, "Analyze the sentiment of the following text:\n\ngreat");
  const auto aspects = build_sentiment_messages("t", {"price", "service"}, false);
  // The surrounding line breaks are part of the search, so the block must also stand in its own
  // paragraph.
  EXPECT_NE(aspects[0].content.find("\n\nAlso analyze sentiment for these specific aspects: [price, service]\n"),
            std::string::npos);
  // Passing false for reasoning adds this note, and the match runs into "Do not" to fix its place
  // just before the closing instruction.
  EXPECT_NE(aspects[0].content.find("\n\nYou may omit the \"reasoning\" field or set it to an empty string.\n\nDo not"),
            std::string::npos);

  // The false argument selects the "exactly one label" wording. The second example contains quotes
  // to show that example text is inserted as it is, without escaping.
  const auto classified = build_classification_messages("t", {"a", "b"}, false, {{"hi", "a"}, {"yo \"x\"", "b"}});
  EXPECT_TRUE(classified[0].content.starts_with(
      "You are a text classification system. Classify the given text into one or more of these labels: [a, b].\n"
      "You must assign exactly one label.\nRespond ONLY with valid JSON in this exact format:\n"));
  EXPECT_TRUE(classified[0].content.ends_with(
      "Do not include any text outside the JSON object.\n\nExamples:\nText: \"hi\"\nLabel: \"a\"\n"
      "Text: \"yo \"x\"\"\nLabel: \"b\""));
  EXPECT_EQ(classified[1].content, "Classify the following text:\n\nt");

  // The 120 is written into the prompt only for the MaxTokens length; the Medium case below passes
  // the same number and must not mention it.
  const auto budget = build_summarization_messages("t", SummaryMode::Bullets, SummaryLength::MaxTokens, "French",
                                                   {"cost", "time"}, 120);
  // The doubled backslashes put a literal \n into the sample, so the JSON shown to the model stays
  // valid.
  EXPECT_EQ(budget[0].content,
            "You are a text summarization system.\n"
            "Task: Summarize the text as a list of concise bullet points capturing the key information\n"
            "Length: Limit the summary to the specified token budget\n"
            "Stay within approximately 120 tokens.\nWrite the summary in French.\n"
            "Focus especially on these topics: cost, time\n\n"
            "Respond ONLY with valid JSON in this exact format:\n"
            "{\"summary\": \"- Point 1\\n- Point 2\\n- Point 3\", \"key_points\": [\"Point 1\", \"Point 2\", \"Point 3\"]}\n"
            "Do not include any text outside the JSON object.");
  const auto medium = build_summarization_messages("t", SummaryMode::Headline, SummaryLength::Medium, std::nullopt, {}, 120);
  EXPECT_EQ(medium[0].content.find("Stay within"), std::string::npos);
  EXPECT_EQ(medium[1].content, "Summarize the following text:\n\nt");
}

}  // namespace
}  // namespace rudivir::nodes::ai
