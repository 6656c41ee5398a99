/*
 * Finds a JSON value in model text, checks it against a small schema subset, and builds the texts
 * used for a retry or a final failure. Extraction goes from the strictest reading to the loosest
 * and stops at the first text that parses; the validator then walks value and schema together,
 * collecting violations in a caller's vector. Those violations become lines through
 * structured_error_lines, which build_correction_prompt puts into the template. When extraction
 * fails there are no violations, and the error carries the raw response instead, from which the
 * failure message takes its preview.
 */
#include "morvel/structured_output.h"

#include <fmt/format.h>

#include <cmath>

#include "core/json.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

using core::Value;

namespace {

constexpr std::string_view kFence = "```";

// The widening goes one way: an integer satisfies "number", but 3.5 does not satisfy "integer". A
// float such as 3.0 is named "integer" and so satisfies both.
bool type_matches(std::string_view wanted, const Value& value) {
  std::string_view actual = json_schema_type_name(value);
  return wanted == actual || (wanted == "number" && actual == "integer");
}

std::optional<Value> read_whole(std::string_view text) {
  auto value = core::read_json_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The content of the first fenced block that is opened and closed, if any.
std::optional<std::string_view> fenced_block(std::string_view text) {
  // Tried in this order, not by position in the text, so a json-tagged block wins over an untagged
  // one that comes earlier. The line break is part of each opening, so a tag followed by anything
  // else, even a space, does not match.
  static constexpr std::string_view kOpenings[] = {"```json\n", "```json\r\n", "```\n", "```\r\n"};
  for (auto opening : kOpenings) {
    auto start = text.find(opening);
    if (start == std::string_view::npos) continue;
    start += opening.size();
    auto end = text.find(kFence, start);
    if (end == std::string_view::npos) continue;
    return utf8::trim_white_space(text.substr(start, end - start));
  }
  return std::nullopt;
}

// The first balanced {...} or [...] (whichever opens first), brackets inside strings not
// counted; nothing when the text ends first.
std::optional<std::string_view> bracket_candidate(std::string_view text) {
  auto brace = text.find('{');
  auto square = text.find('[');
  if (brace == std::string_view::npos && square == std::string_view::npos) return std::nullopt;
  // npos is the largest size_t, so the minimum picks the bracket that exists when the other is
  // absent.
  std::size_t start = std::min(brace, square);
  char open = text[start];
  char close = open == '{' ? '}' : ']';
  // Counts only the bracket kind that opened the candidate. In [{"a":1}] the braces are ignored
  // and the final ] ends it; wrongly nested brackets of the other kind are left for the JSON
  // reader to reject.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // Inside a string only an unescaped quote matters, so in {"a":"}"} the first closing brace is
    // skipped and the whole text is returned. Without the escape flag, \" would end the string too
    // early.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      // Depth is at least 1 here, since the scan starts on the opening bracket and returns as soon
      // as its partner is met.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<Value> extract(std::string_view text) {
  if (auto whole = read_whole(text)) return whole;
  // A fenced block that does not parse is not final: the bracket scan still runs over the full
  // text. That scan offers a single candidate, so if it is unreadable the result is empty even
  // when valid JSON follows later.
  if (auto block = fenced_block(text)) {
    if (auto value = read_whole(*block)) return value;
  }
  if (auto candidate = bracket_candidate(text)) return read_whole(*candidate);
  return std::nullopt;
}

// Builds a new string and searches only the original, so inserted text is never scanned again,
// even if it contains the placeholder. `from` must not be empty, or the position would never
// advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    auto next = text.find(from, at);
    if (next == std::string::npos) break;
    out.append(text, at, next - at);
    out.append(to);
    at = next + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string_view json_schema_type_name(const Value& value) noexcept {
  switch (value.kind()) {
    case core::ValueKind::Null: return "null";
    case core::ValueKind::Bool: return "boolean";
    case core::ValueKind::Integer: return "integer";
    case core::ValueKind::Float: {
      double d = *value.as_float();
      // Infinity equals its own truncation, so the finite check is what keeps it from being named
      // "integer".
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    case core::ValueKind::String: return "string";
    case core::ValueKind::Array: return "array";
    case core::ValueKind::Object: return "object";
    case core::ValueKind::Bytes: return "string";  // bytes travel as base64 strings
  }
  return "null";
}

void validate_json_schema(const Value& value, const Value& schema, const std::string& path,
                          std::vector<SchemaViolation>& errors) {
  const auto* rules = schema.as_object();
  if (rules == nullptr || rules->empty()) return;

  if (const auto* type = rules->get("type"); type != nullptr && type->is_string()) {
    std::string_view wanted = type->as_string()->view();
    if (!type_matches(wanted, value)) {
      errors.push_back({path.empty() ? std::string("(root)") : path,
                        fmt::format("expected type \"{}\", got \"{}\"", wanted, json_schema_type_name(value))});
      return;
    }
  }

  // One "items" schema applies to every element, and the index is appended to the path, as in
  // ".tags[1]". Arrays return here, so "required" and "properties" have no effect on them.
  if (const auto* array = value.as_array()) {
    if (const auto* items = rules->get("items")) {
      for (std::size_t i = 0; i < array->size(); ++i) {
        validate_json_schema((*array)[i], *items, fmt::format("{}[{}]", path, i), errors);
      }
    }
    return;
  }

  const auto* object = value.as_object();
  // Scalars have nothing left to check. Under a schema with "required" but no "type", the value 5
  // therefore passes.
  if (object == nullptr) return;
  if (const auto* required = rules->get("required"); required != nullptr && required->is_array()) {
    for (const auto& name : *required->as_array()) {
      // Entries of "required" that are not strings are ignored. The violation's path names the
      // absent member, not the object that lacks it.
      if (!name.is_string() || object->contains(name.as_string()->view())) continue;
      errors.push_back({fmt::format("{}.{}", path, name.as_string()->view()),
                        fmt::format("required field \"{}\" is missing", name.as_string()->view())});
    }
  }
  if (const auto* properties = rules->get("properties"); properties != nullptr && properties->is_object()) {
    // The map is sorted by key, so properties are checked in byte order of their names.
    for (const auto& [name, property] : *properties->as_object()) {
      // A listed property that is absent is no violation here; only "required" reports it. Members
      // the schema does not list are left unchecked.
      if (const auto* member = object->get(name.view())) {
        validate_json_schema(*member, property, fmt::format("{}.{}", path, name.view()), errors);
      }
    }
  }
}

std::expected<Value, StructuredOutputError> parse_structured_output(std::string_view response, const Value& schema) {
  auto value = extract(utf8::trim_white_space(response));
  if (!value) {
    return std::unexpected(StructuredOutputError{StructuredOutputError::Kind::NoJson, {}, std::string(response)});
  }
  std::vector<SchemaViolation> violations;
  validate_json_schema(*value, schema, "", violations);
  if (!violations.empty()) {
    return std::unexpected(StructuredOutputError{StructuredOutputError::Kind::SchemaValidation, std::move(violations), {}});
  }
  return std::move(*value);
}

std::expected<void, std::string> RetryConfig::with_template(std::string text) {
  // Checked before the assignment, so a refused text leaves the previous template in place.
  if (text.find("{errors}") == std::string::npos || text.find("{schema}") == std::string::npos) {
    return std::unexpected(std::string("correction prompt template must contain both {errors} and {schema} placeholders"));
  }
  template_text = std::move(text);
  return {};
}

std::vector<std::string> structured_error_lines(const StructuredOutputError& error) {
  std::vector<std::string> lines;
  if (error.kind != StructuredOutputError::Kind::SchemaValidation) return lines;
  lines.reserve(error.violations.size());
  for (const auto& violation : error.violations) lines.push_back(fmt::format("{}: {}", violation.path, violation.message));
  return lines;
}

std::string build_correction_prompt(const RetryConfig& config, const std::vector<std::string>& error_lines,
                                    std::string_view schema_text) {
  std::string errors;
  if (error_lines.empty()) {
    errors = "Parse failed: could not extract valid JSON from the response.";
  } else {
    for (std::size_t i = 0; i < error_lines.size(); ++i) {
      errors += i == 0 ? "- " : "\n- ";
      errors += error_lines[i];
    }
  }
  std::string prompt = config.template_text;
  // The order shows when a value contains a placeholder: "{schema}" inside an error line is filled
  // by the second pass, while "{errors}" inside the schema text stays as written.
  replace_all(prompt, "{errors}", errors);
  replace_all(prompt, "{schema}", schema_text);
  return prompt;
}

MorvelError structured_output_failure(const RetryConfig& config, const StructuredOutputError& error) {
  // The number printed is the configured limit; no attempts are counted here.
  if (error.kind == StructuredOutputError::Kind::SchemaValidation) {
    return MorvelError::serialization(fmt::format("structured output validation failed after {} retries: {}",
                                                  config.max_retries, join_violations(error.violations)));
  }
  constexpr std::size_t kPreview = 200;
  std::string preview;
  if (error.response.size() <= kPreview) {
    preview = error.response;
  } else {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). If a
    // two-byte character occupies bytes 199 and 200, the cut moves to 199 and the character is
    // left out whole. Reading at the cut is in range because the response is longer than 200
    // bytes.
    std::size_t cut = kPreview;
    while (cut > 0 && (static_cast<unsigned char>(error.response[cut]) & 0xC0) == 0x80) --cut;
    preview = error.response.substr(0, cut) + "...";
  }
  return MorvelError::serialization(
      fmt::format("structured output extraction failed: no JSON found in LLM response. Preview: {}", preview));
}

std::string system_prompt_hint(const core::Value& response_schema) {
  return "You must respond with valid JSON matching this schema:\n```json\n" + core::to_json_pretty(response_schema) +
         "\n```";
}

}  // namespace rudivir::morvel
