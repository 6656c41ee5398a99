/*
 * Generates images from a text prompt with one POST to the /images/generations endpoint.
 * begin_media_call yields the model, key and prompt or an error, execute adds the remaining
 * parameters with their defaults, and exchange_json returns the parsed reply. The objects in the
 * reply's data array are handed on unchanged, and a reply without such an array gives an empty
 * list instead of an error.
 */
#include "nodes/ai/image_generation_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/ai/chat_wire.h"
#include "nodes/ai/media_call.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("prompt", Kind::String, "Text prompt for image generation", true),
          make_param("model", Kind::String, "Model name (env: IMAGE_GEN_MODEL)"),
          make_param("size", Kind::String, "Image size (default: 1024x1024)"),
          make_param("n", Kind::Integer, "Number of images to generate (default: 1)"),
          make_param("quality", Kind::String, "Image quality: standard or hd"), ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("images", core::ParamType::array_of(Kind::Any), "Generated image objects"), model_used_param(),
          make_param("revised_prompt", Kind::String, "Revised prompt from the API")};
}

// The fallback covers a key for which typed finds no string. An empty string is still a string and
// is returned as it is.
std::string string_or(const ValueMap& in, std::string_view key, std::string_view fallback) {
  const Value* v = typed(in, key, core::ValueKind::String);
  return std::string(v ? v->string_unchecked().view() : fallback);
}

}  // namespace

core::NodeMetadata ImageGenerationNode::metadata() {
  return library_metadata(kTypeName, "Generate images from text prompts via OpenAI DALL-E API", "ai",
                          registered_params(inputs()), registered_params(outputs()),
                          {"ai", "image", "generation", "dalle"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> ImageGenerationNode::create(ValueMap config) {
  return create_provider_node<ImageGenerationNode>(config, ClientGuard::Basic, 120000);
}

ImageGenerationNode::ImageGenerationNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), ungoverned, std::move(client), std::move(overrides)) {}

std::expected<ValueMap, NodeError> ImageGenerationNode::execute(const core::ExecutionContext&, ValueMap in) const {
  auto call = begin_media_call(kTypeName, ungoverned_, in, "prompt", "IMAGE_GEN_MODEL");
  if (!call) return std::unexpected(std::move(call.error()));
  const std::string size = string_or(in, "size", "1024x1024");
  // The given integer is passed on without a range check, which leaves the provider to judge how
  // many images a model allows.
  std::int64_t n = 1;
  if (const Value* v = typed(in, "n", core::ValueKind::Integer)) n = v->integer_unchecked();
  const std::string quality = string_or(in, "quality", "standard");
  // The keys stand in ascending byte order, as in the chat bodies. All five are sent in each
  // request, defaults included, so a run with only a prompt and a model still sends n as 1 and
  // size as 1024x1024.
  const ValueMap body{{"model", Value(call->model)}, {"n", Value(n)}, {"prompt", *call->subject},
                      {"quality", Value(quality)}, {"size", Value(size)}};
  const http::Request request =
      openai_media_request(overrides_, "/images/generations", core::to_json(body), "application/json", call->api_key);
  auto parsed = exchange_json(client_, request, {"Image generation API", "image generation response"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  core::ValueArray images;
  std::string revised;
  if (const Value* data = member(*parsed, "data"); data && data->is_array()) {
    images = data->array_unchecked();
    if (!images.empty()) {
      // Only the first image's revised prompt becomes an output, even when n is above 1; those of
      // the others can still be read from their own objects in images. The output is an empty
      // string when there is none.
      if (const Value* r = member(images.front(), "revised_prompt"); r && r->is_string()) {
        revised = std::string(r->string_unchecked().view());
      }
    }
  }
  ValueMap out;
  out.insert("images", Value(std::move(images)));
  out.insert("model", Value(call->model));
  out.insert("revised_prompt", Value(revised));
  return out;
}

}  // namespace rudivir::nodes::ai
