// Turning a free-text model response into one JSON value that satisfies an output schema,
// and what a caller needs to ask the model again when it does not: the error lines, the
// correction prompt and the error that ends the retries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/agent_errors.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

// Checks `value` against a schema in the subset "type", "properties", "required", "items"
// and appends every violation found, in walk order; a type mismatch ends the checks of its
// node. Paths: "" at the root (written "(root)" in a type error), ".name", "[2]". A schema
// that is not an object, or is empty, accepts everything.
void validate_json_schema(const core::Value& value, const core::Value& schema, const std::string& path,
                          std::vector<SchemaViolation>& errors);

// "null", "boolean", "integer" (also a float without fraction), "number", "string",
// "array", "object".
std::string_view json_schema_type_name(const core::Value& value) noexcept;

// The whole trimmed response as JSON, else the first fenced block (```json, ```), else the
// first balanced {...} or [...]; the one value read is then validated. The JSON reader's
// own messages never reach the caller: unreadable text is NoJson.
std::expected<core::Value, StructuredOutputError> parse_structured_output(std::string_view response,
                                                                          const core::Value& schema);

inline constexpr std::string_view kDefaultCorrectionTemplate =
    "Your response did not match the required JSON schema.\n\nErrors:\n{errors}\n\nExpected schema:\n{schema}\n\n"
    "Please respond with ONLY valid JSON matching the schema above. Do not include any other text.";

struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::string template_text = std::string(kDefaultCorrectionTemplate);

  // Refused, leaving the config unchanged, unless the template holds both "{errors}" and
  // "{schema}".
  std::expected<void, std::string> with_template(std::string text);
};

// One "path: message" line per schema error; none for NoJson.
std::vector<std::string> structured_error_lines(const StructuredOutputError& error);

// The template with "{errors}" replaced first (a fixed text when there are no lines, else
// "- " lines), then "{schema}" replaced in the result.
std::string build_correction_prompt(const RetryConfig& config, const std::vector<std::string>& error_lines,
                                    std::string_view schema_text);

// The Serialization error that ends a structured parse whose retries are used up; a NoJson
// preview shows at most 200 bytes, cut before a character it would split, then "...".
MorvelError structured_output_failure(const RetryConfig& config, const StructuredOutputError& error);

// The system-prompt lines that ask a model for JSON of a schema: a fixed sentence, then the
// schema (two-space indents) in a json code fence, with nothing after the closing fence.
std::string system_prompt_hint(const core::Value& response_schema);

}  // namespace rudivir::morvel
