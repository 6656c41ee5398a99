/*
 * Sends one image and one prompt to the chosen provider and reduces the reply to a common shape. A
 * builder for each provider lays out the JSON body, and execute pairs it with the matching URL and
 * key header. After the exchange, a second switch on the same provider picks the paths that walk
 * follows through the parsed reply. The output keys are the same for the three providers, so later
 * nodes need not know which one answered.
 */
#include "nodes/ai/vision_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/ai/chat_wire.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("image", Kind::String, "Image as base64 string or URL", true),
          make_param("prompt", Kind::String, "Text prompt for the vision model", true),
          make_param("model", Kind::String, "Model name (env: VISION_MODEL)"),
          make_param("provider", Kind::String, "Provider: openai, anthropic, google"),
          make_param("max_tokens", Kind::Integer, "Maximum response tokens (default: 1024)"),
          ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("response", Kind::String, "LLM text response"), model_used_param(),
          make_param("usage", Kind::Object, "Token usage statistics")};
}

bool is_image_url(std::string_view image) {
  return (image.starts_with("http://") && image.size() >= 7) || image.starts_with("https://");
}

// The three body builders use this for their one user turn, because the APIs expect a list even
// for a single message.
Value single_array(Value v) {
  ValueArray a;
  a.push_back(std::move(v));
  return Value(std::move(a));
}

// The image_url field takes a URL in both cases, so inline data is wrapped as a data URL: "iVBO"
// becomes "data:image/png;base64,iVBO". The type is fixed as PNG, without looking at the data.
Value openai_body(const std::string& model, std::int64_t max_tokens, std::string_view prompt, std::string_view image) {
  const std::string url = is_image_url(image) ? std::string(image) : fmt::format("data:image/png;base64,{}", image);
  ValueArray content;
  content.push_back(Value(ValueMap{{"text", Value(prompt)}, {"type", Value("text")}}));
  content.push_back(Value(ValueMap{{"image_url", Value(ValueMap{{"url", Value(url)}})}, {"type", Value("image_url")}}));
  return Value(ValueMap{{"max_tokens", Value(max_tokens)},
                        {"messages", single_array(Value(ValueMap{{"content", Value(std::move(content))}, {"role", Value("user")}}))},
                        {"model", Value(model)}});
}

// The source object has two shapes, told apart by its type field; only the base64 shape carries a
// media type. The image block comes before the text, the reverse of openai_body.
Value anthropic_body(const std::string& model, std::int64_t max_tokens, std::string_view prompt, std::string_view image) {
  Value source = is_image_url(image)
                     ? Value(ValueMap{{"type", Value("url")}, {"url", Value(image)}})
                     : Value(ValueMap{{"data", Value(image)}, {"media_type", Value("image/png")}, {"type", Value("base64")}});
  ValueArray content;
  content.push_back(Value(ValueMap{{"source", std::move(source)}, {"type", Value("image")}}));
  content.push_back(Value(ValueMap{{"text", Value(prompt)}, {"type", Value("text")}}));
  return Value(ValueMap{{"max_tokens", Value(max_tokens)},
                        {"messages", single_array(Value(ValueMap{{"content", Value(std::move(content))}, {"role", Value("user")}}))},
                        {"model", Value(model)}});
}

// The model is not a parameter because execute puts it in the URL through google_model_url. The
// token limit sits under generationConfig instead of at the top level.
Value google_body(std::int64_t max_tokens, std::string_view prompt, std::string_view image) {
  ValueArray parts;
  parts.push_back(Value(ValueMap{{"text", Value(prompt)}}));
  parts.push_back(Value(ValueMap{{"inlineData", Value(ValueMap{{"data", Value(image)}, {"mimeType", Value("image/png")}})}}));
  return Value(ValueMap{{"contents", single_array(Value(ValueMap{{"parts", Value(std::move(parts))}}))},
                        {"generationConfig", Value(ValueMap{{"maxOutputTokens", Value(max_tokens)}})}});
}

// Follows a path of object keys and first-element steps (empty key) to a value.
const Value* walk(const Value& root, std::initializer_list<std::string_view> path) {
  // The result points into root, so it is valid only while the parsed reply lives.
  const Value* v = &root;
  for (std::string_view step : path) {
    if (step.empty()) {
      const ValueArray* list = v->as_array();
      // A value that is not a list, or an empty list, ends the walk with null, just as a missing
      // key does. Callers see one "not there" result for each mismatch.
      if (list == nullptr || list->empty()) return nullptr;
      v = &list->front();
    } else {
      v = member(*v, step);
      if (v == nullptr) return nullptr;
    }
  }
  return v;
}

}  // namespace

core::NodeMetadata VisionNode::metadata() {
  return library_metadata(kTypeName, "Multimodal image analysis via vision-capable LLM APIs", "ai",
                          registered_params(inputs()), registered_params(outputs()),
                          {"ai", "vision", "multimodal", "image"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> VisionNode::create(ValueMap config) {
  return create_provider_node<VisionNode>(config, ClientGuard::Credential, 120000);
}

VisionNode::VisionNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), ungoverned, std::move(client), std::move(overrides)) {}

std::expected<ValueMap, NodeError> VisionNode::execute(const core::ExecutionContext&, ValueMap in) const {
  // The gate runs before the inputs are looked at, so its refusal is the error reported even when
  // the image or prompt is missing too.
  if (auto gate = check_ai_governance_gate(kTypeName, ungoverned_); !gate) return std::unexpected(std::move(gate.error()));
  const Value* image = typed(in, "image", core::ValueKind::String);
  if (image == nullptr) return std::unexpected(NodeError::missing_input("image"));
  const Value* prompt = typed(in, "prompt", core::ValueKind::String);
  if (prompt == nullptr) return std::unexpected(NodeError::missing_input("prompt"));
  auto model = resolve_model(in, "VISION_MODEL");
  if (!model) return std::unexpected(std::move(model.error()));
  // An integer given by the caller replaces this and is sent as it stands, leaving the range to
  // the provider.
  std::int64_t max_tokens = 1024;
  if (const Value* v = typed(in, "max_tokens", core::ValueKind::Integer)) max_tokens = v->integer_unchecked();
  AiProvider provider = AiProvider::OpenAI;
  // No provider means OpenAI, but an unknown name is an error and does not fall back. Matching is
  // exact, so "OpenAI" is refused while "openai" passes.
  if (const Value* v = typed(in, "provider", core::ValueKind::String)) {
    const std::string_view name = v->string_unchecked().view();
    if (name == "openai") provider = AiProvider::OpenAI;
    else if (name == "anthropic") provider = AiProvider::Anthropic;
    else if (name == "google") provider = AiProvider::Google;
    else return std::unexpected(NodeError::invalid_input("provider", "openai, anthropic, or google", std::string(name)));
  }
  // The key depends on the provider, so it can be looked up only after the name has been settled.
  auto key = provider_api_key(provider);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string base = provider_base_url(provider, overrides_);
  // Both views borrow from the input values, which must stay unchanged until the body has been
  // built.
  const std::string_view image_text = image->string_unchecked().view();
  const std::string_view prompt_text = prompt->string_unchecked().view();

  http::Request request;
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  // Each arm must set the URL, the body and the key header together. A new provider needs an arm
  // here and another in the reply switch below, or it is handled as OpenAI by the default arms.
  switch (provider) {
    case AiProvider::Anthropic:
      request.url = base + "/messages";
      request.body = core::to_json(anthropic_body(*model, max_tokens, prompt_text, image_text));
      request.headers.push_back({"x-api-key", *key});
      request.headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case AiProvider::Google: {
      // Turning the key into a header value can fail, and that error returns before any request is
      // made.
      auto header = google_key_header_value(*key);
      if (!header) return std::unexpected(std::move(header.error()));
      request.url = google_model_url(base, *model, "generateContent");
      request.body = core::to_json(google_body(max_tokens, prompt_text, image_text));
      request.headers.push_back({"x-goog-api-key", std::move(*header)});
      break;
    }
    default:
      request.url = base + "/chat/completions";
      request.body = core::to_json(openai_body(*model, max_tokens, prompt_text, image_text));
      request.headers.push_back({"Authorization", "Bearer " + *key});
      break;
  }
  auto parsed = exchange_json(client_, request, {"Vision API", "vision API response"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // These point into the parsed reply and stay null where the provider's path does not match.
  const Value* text = nullptr;
  const Value* prompt_tokens = nullptr;
  const Value* completion_tokens = nullptr;
  switch (provider) {
    case AiProvider::Anthropic:
      // Only the first content block is read: {"content":[{"type":"text","text":"A cat"}]} gives
      // "A cat".
      text = walk(*parsed, {"content", "", "text"});
      prompt_tokens = walk(*parsed, {"usage", "input_tokens"});
      completion_tokens = walk(*parsed, {"usage", "output_tokens"});
      break;
    case AiProvider::Google:
      // Two lists are nested here, so this takes the first part of the first candidate.
      text = walk(*parsed, {"candidates", "", "content", "parts", "", "text"});
      prompt_tokens = walk(*parsed, {"usageMetadata", "promptTokenCount"});
      completion_tokens = walk(*parsed, {"usageMetadata", "candidatesTokenCount"});
      break;
    default:
      text = walk(*parsed, {"choices", "", "message", "content"});
      prompt_tokens = walk(*parsed, {"usage", "prompt_tokens"});
      completion_tokens = walk(*parsed, {"usage", "completion_tokens"});
      break;
  }
  ValueMap out;
  // A reply with no string at the expected path gives an empty response, not an error.
  out.insert("response", Value(text && text->is_string() ? text->string_unchecked().view() : std::string_view()));
  out.insert("model", Value(*model));
  // The providers' own names are mapped to these two keys: Anthropic's input_tokens, for one,
  // becomes prompt_tokens. usage_count is handed null when the reply lacks a count.
  out.insert("usage", Value(ValueMap{{"completion_tokens", Value(usage_count(completion_tokens))},
                                     {"prompt_tokens", Value(usage_count(prompt_tokens))}}));
  return out;
}

}  // namespace rudivir::nodes::ai
