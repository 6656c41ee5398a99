/*
 * Checks how JSON is pulled out of a model's free text, validated against a small schema language,
 * and turned into correction prompts and errors when that fails. Extraction comes first and
 * validation runs on the one value it found, so an error says either that no JSON was found or
 * which paths broke the schema. The validator is also compared with Python's jsonschema. The
 * closing tests cover the system prompt hint and the reading of streamed lines for different wire
 * protocols.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <unistd.h>

#include "core/json.h"
#include "morvel/llm/wire.h"
#include "morvel/structured_output.h"

namespace rudivir::morvel {
namespace {

using core::Value;

// The text must be valid JSON, because the result is dereferenced without a check.
Value json(std::string_view text) { return *core::read_json_value(text); }

// Flattens the violations to "path: message" lines in the order they were found, so a test
// compares content and order at once. The walk starts with an empty path, which a type error at
// the top shows as "(root)".
std::vector<std::string> violations(std::string_view value, std::string_view schema) {
  std::vector<SchemaViolation> errors;
  validate_json_schema(json(value), json(schema), "", errors);
  std::vector<std::string> lines;
  for (const auto& e : errors) lines.push_back(e.path + ": " + e.message);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(OutputSchemaTest, ViolationsWithPathsInWalkOrder) {
  constexpr std::string_view kPerson =
      R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";
  struct Case {
    std::string_view value;
    std::string_view schema;
    Lines expected;
  };
  // The less obvious rules: 5.0 counts as an integer and an integer as a number, but an unknown
  // type name such as "float" matches nothing. A type mismatch ends the checks for that value, so
  // the missing "x" goes unreported in the array case. Repeated required names are reported twice
  // and the entry 3 is skipped. Keywords of an unexpected shape, such as a list of types, and a
  // schema that is not an object are ignored.
  const Case cases[] = {
      {R"({"name":"Alice"})", kPerson, {}},
      {R"({"name":42})", kPerson, {R"(.name: expected type "string", got "integer")"}},
      {"{}", kPerson, {R"(.name: required field "name" is missing)"}},
      {R"({"name":null})", kPerson, {R"(.name: expected type "string", got "null")"}},
      {"[1]", kPerson, {R"((root): expected type "object", got "array")"}},
      {"{}", R"({"type":"array","required":["x"]})", {R"((root): expected type "array", got "object")"}},
      {"5", R"({"type":"integer"})", {}},
      {"5.0", R"({"type":"integer"})", {}},
      {"5", R"({"type":"number"})", {}},
      {"5.5", R"({"type":"number"})", {}},
      {"5.5", R"({"type":"integer"})", {R"((root): expected type "integer", got "number")"}},
      {"1", R"({"type":"float"})", {R"((root): expected type "float", got "integer")"}},
      {"1", R"({"type":["string","null"]})", {}},
      {"{}", R"({"required":["a","a",3,"b"]})",
       {R"(.a: required field "a" is missing)", R"(.a: required field "a" is missing)",
        R"(.b: required field "b" is missing)"}},
      // Required errors first, then properties in name order whatever the schema's order.
      {R"({"c":1,"b":2})", R"({"properties":{"c":{"type":"string"},"b":{"type":"string"}},"required":["z"]})",
       {R"(.z: required field "z" is missing)", R"(.b: expected type "string", got "integer")",
        R"(.c: expected type "string", got "integer")"}},
      {R"({"tags":["a","b",3]})", R"({"properties":{"tags":{"items":{"type":"string"}}}})",
       {R"(.tags[2]: expected type "string", got "integer")"}},
      {R"([{"x":1},{}])", R"({"items":{"required":["x"]}})", {R"([1].x: required field "x" is missing)"}},
      {"42", "{}", {}},
      {"42", R"("string")", {}},
      {R"({"a":1})", R"({"properties":[{"type":"string"}],"required":"a"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(violations(c.value, c.schema), c.expected) << c.value << " / " << c.schema;
}

TEST(StructuredOutputTest, ExtractsTheFirstCandidate) {
  // An empty schema accepts any value, so these cases test extraction alone.
  const Value any = json("{}");
  struct Case {
    std::string_view response;
    std::optional<std::string_view> value;  // none: NoJson
  };
  // The bracket scan takes the first balanced block and tries no other: {"a": } is not JSON, so
  // the valid {"b": 2} after it is not used. The outermost bracket counts, which is why [1, {"a":
  // 2}] comes back whole. Brackets and escaped quotes inside a string do not end a block, and a
  // block that is not closed yields nothing.
  const Case cases[] = {
      {"\n\n  {\"a\": 1}  \n\n", R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```json\r\n{\"a\": 1}\r\n```", R"({"a":1})"},
      {"Here it is:\n```\n[1, 2]\n```\nThanks.", "[1,2]"},
      {"```JSON\n{\"a\": 1}\n```", R"({"a":1})"},
      // An unclosed "```json\n" is skipped for the next fence, which the bracket scan would miss.
      {"{bad} ```\n{\"b\": 2}\n```json\n", R"({"b":2})"},
      // A block that is not JSON falls back to scanning the whole response.
      {"{\"c\": 3} then ```\nnot json\n```", R"({"c":3})"},
      {R"(text {"a": 1} and {"b": 2})", R"({"a":1})"},
      {R"(text {"a": } and {"b": 2})", std::nullopt},
      {R"(list [1, {"a": 2}] then {"b": 3})", R"([1,{"a":2}])"},
      {R"(obj {"a": [1, 2], "b": {"c": 3}} tail)", R"({"a":[1,2],"b":{"c":3}})"},
      {R"(x {"s": "} ] { \" }"} y)", R"({"s":"} ] { \" }"})"},
      {"  no json here  ", std::nullopt},
      {"{\"a\": 1", std::nullopt},
      {"\"just a string\"", R"("just a string")"},
  };
  for (const auto& c : cases) {
    auto result = parse_structured_output(c.response, any);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << c.response;
      // The value is written back in compact form, so the expected text has lost the spaces and
      // line breaks of the response.
      EXPECT_EQ(core::to_json(*result), *c.value) << c.response;
    } else {
      ASSERT_FALSE(result.has_value()) << c.response;
      EXPECT_EQ(result.error().kind, StructuredOutputError::Kind::NoJson);
      EXPECT_EQ(result.error().response, c.response);  // untrimmed
    }
  }

  // A value that breaks the schema is reported, even when a later one would fit.
  auto broken = parse_structured_output(R"(first {"n": "x"} later {"n": 1})",
                                        json(R"({"properties":{"n":{"type":"integer"}}})"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StructuredOutputError::Kind::SchemaValidation);
  EXPECT_EQ(broken.error().message(), R"(extracted JSON failed schema validation: .n: expected type "integer", got "string")");
  // The same violations as in the message, without its leading sentence, ready to be passed to
  // build_correction_prompt.
  EXPECT_EQ(structured_error_lines(broken.error()), Lines{R"(.n: expected type "integer", got "string")"});
  // An error that holds no violations gives an empty list, which the prompt builder answers with
  // its "Parse failed" line.
  EXPECT_TRUE(structured_error_lines(StructuredOutputError{}).empty());
}

TEST(StructuredOutputTest, CorrectionPromptAndFailure) {
  RetryConfig config;
  // Pins the length of the default text, so an accidental edit to it shows up here.
  EXPECT_EQ(kDefaultCorrectionTemplate.size(), 193u);
  EXPECT_EQ(build_correction_prompt(config, {}, "S"),
            "Your response did not match the required JSON schema.\n\nErrors:\nParse failed: could not extract valid "
            "JSON from the response.\n\nExpected schema:\nS\n\nPlease respond with ONLY valid JSON matching the schema "
            "above. Do not include any other text.");

  ASSERT_TRUE(config.with_template("{schema} then {errors}").has_value());
  // Errors become "- " lines joined by line breaks, with none at the end. They are filled in
  // before the schema: with the error "{schema}" the template first becomes "{schema} then -
  // {schema}", and then both places take the schema text "{errors}", which is not filled again.
  EXPECT_EQ(build_correction_prompt(config, {"a", "b"}, "S"), "S then - a\n- b");
  // "{schema}" arriving in the errors is filled too; "{errors}" in the schema is not.
  EXPECT_EQ(build_correction_prompt(config, {"{schema}"}, "{errors}"), "{errors} then - {errors}");

  // A template missing either placeholder is refused, and the config keeps the one it had.
  auto refused = config.with_template("only {errors}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "correction prompt template must contain both {errors} and {schema} placeholders");
  EXPECT_EQ(config.template_text, "{schema} then {errors}");

  // The number is the retry limit, which the validation failure message repeats as "after 0
  // retries".
  RetryConfig none{0};
  StructuredOutputError schema_error{StructuredOutputError::Kind::SchemaValidation, {{".a", "m1"}, {".b", "m2"}}, {}};
  auto failure = structured_output_failure(none, schema_error);
  EXPECT_EQ(failure.kind, MorvelError::Kind::Serialization);
  EXPECT_EQ(failure.message(), "serialization error: structured output validation failed after 0 retries: .a: m1; .b: m2");

  const std::string prefix = "serialization error: structured output extraction failed: no JSON found in LLM response. Preview: ";
  // Builds the failure for a response without JSON; unlike the validation message, this one quotes
  // the response and mentions no retry count.
  auto no_json = [&](std::string response) {
    return structured_output_failure(config, StructuredOutputError{StructuredOutputError::Kind::NoJson, {}, response})
        .message();
  };
  // 200 bytes is the longest preview shown whole; one byte more is cut back to 200 and marked with
  // dots.
  EXPECT_EQ(no_json(std::string(200, 'x')), prefix + std::string(200, 'x'));
  EXPECT_EQ(no_json(std::string(201, 'x')), prefix + std::string(200, 'x') + "...");
  // Byte 200 inside a two-byte character: the preview stops before it.
  EXPECT_EQ(no_json(std::string(199, 'x') + "\xC3\xA9" + "yy"), prefix + std::string(199, 'x') + "...");
}

// Debian's python3-jsonschema finds as many violations as we do on the four keywords (where
// a type mismatch does not stop its other checks, as it stops ours, the counts differ by design).
TEST(OutputSchemaTest, AgreesWithJsonschema) {
  // Counts are compared, not messages, since the two validators word them differently. The case
  // with "c" and "b", for example, must give 4 on both sides: two missing names and two wrong
  // types.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"Alice"})", R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})"},
      {R"({"name":42})", R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})"},
      {"{}", R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})"},
      {"[1]", R"({"type":"object"})"},
      {"5.0", R"({"type":"integer"})"},
      {"5.5", R"({"type":"integer"})"},
      {"5", R"({"type":"number"})"},
      {"null", R"({"type":"null"})"},
      {"true", R"({"type":"integer"})"},
      {R"({"c":1,"b":2})", R"({"properties":{"c":{"type":"string"},"b":{"type":"string"}},"required":["z","y"]})"},
      {R"({"tags":["a","b",3,null]})", R"({"properties":{"tags":{"type":"array","items":{"type":"string"}}}})"},
      {R"([{"x":1},{},{"x":"s"}])", R"({"items":{"required":["x"],"properties":{"x":{"type":"integer"}}}})"},
      {R"({"a":{"b":{"c":[1,"2"]}}})",
       R"({"properties":{"a":{"properties":{"b":{"properties":{"c":{"items":{"type":"number"}}}}}}}})"},
  };
  // The process id keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("schema_cases_" + std::to_string(::getpid()) + ".jsonl");
  {
    // The enclosing block closes the stream, so the cases are on disk before Python reads them.
    std::ofstream out(path);
    // One [value, schema] pair goes on a line, because the script parses line by line; a case may
    // therefore not contain a line break.
    for (const auto& [value, schema] : cases) out << "[" << value << "," << schema << "]\n";
  }
  // The script is passed in single quotes and so must not contain any. iter_errors lists the
  // violations instead of stopping at the first, and one count is printed for each case.
  std::string script =
      "import json, sys, jsonschema\n"
      "for line in open(sys.argv[1]):\n"
      "    v, s = json.loads(line)\n"
      "    print(len(list(jsonschema.Draft202012Validator(s).iter_errors(v))))\n";
  std::string command = "/usr/bin/python3 -c '" + script + "' " + path.string();
  std::string counts;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) counts += buffer;
  ::pclose(pipe);
  // pclose has waited for Python to end, so the file is no longer being read.
  std::filesystem::remove(path);

  // Laid out like the script's output, one count and a line break per case. If Python fails, its
  // lines are missing and the comparison fails too.
  std::string ours;
  for (const auto& [value, schema] : cases) ours += std::to_string(violations(value, schema).size()) + "\n";
  EXPECT_EQ(ours, counts);
}

TEST(StructuredOutputTest, SystemPromptHintFencesThePrettySchema) {
  // The schema is indented by two spaces inside the fence, while an empty object stays on one
  // line.
  EXPECT_EQ(system_prompt_hint(json(R"({"type":"object"})")),
            "You must respond with valid JSON matching this schema:\n```json\n{\n  \"type\": \"object\"\n}\n```");
  EXPECT_EQ(system_prompt_hint(json("{}")), "You must respond with valid JSON matching this schema:\n```json\n{}\n```");
}

// Which reader one streamed line reaches, by wire protocol: Anthropic only past a "data: "
// prefix (the rest trimmed), Google and the OpenAI-style protocols the whole line, and
// HuggingFace never.
TEST(StructuredOutputTest, StreamLinesGoToTheirProtocolsReader) {
  const std::string openai = R"(data: {"choices":[{"delta":{"content":"o"}}]})";
  const std::string anthropic = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})";
  const std::string google = R"(data: {"candidates":[{"content":{"parts":[{"text":"g"}]}}]})";
  struct Row {
    WireProtocol wire;
    std::string line;
    std::optional<std::string> piece;
  };
  // Reaching a reader is not enough to yield text: an OpenAI-style chunk gives nothing to the
  // Google or Anthropic reader, as its fields are not the ones they look for. The Anthropic prefix
  // must include the space, so "data:" directly followed by JSON is skipped, and so are event
  // lines and an empty payload.
  const Row rows[] = {
      {WireProtocol::OpenAiChat, openai, "o"},
      {WireProtocol::CohereGenerate, openai, "o"},
      {WireProtocol::MistralChat, openai, "o"},
      {WireProtocol::OllamaNative, openai, "o"},
      {WireProtocol::HuggingFaceInference, openai, std::nullopt},
      {WireProtocol::GoogleGenerateContent, google, "g"},
      {WireProtocol::GoogleGenerateContent, openai, std::nullopt},
      {WireProtocol::AnthropicMessages, "data: " + anthropic, "a"},
      {WireProtocol::AnthropicMessages, "data: \t " + anthropic + " \r", "a"},
      {WireProtocol::AnthropicMessages, anthropic, std::nullopt},
      {WireProtocol::AnthropicMessages, "data:" + anthropic, std::nullopt},
      {WireProtocol::AnthropicMessages, "event: content_block_delta", std::nullopt},
      {WireProtocol::AnthropicMessages, "data: ", std::nullopt},
      {WireProtocol::AnthropicMessages, openai, std::nullopt},
  };
  for (const auto& row : rows) {
    // No piece and an empty piece are different results here; lines without text must give no
    // piece at all.
    EXPECT_EQ(parse_stream_line(row.wire, row.line), row.piece) << wire_protocol_name(row.wire) << ": " << row.line;
  }
}

}  // namespace
}  // namespace rudivir::morvel
