// The steps the audio, speech and image nodes take alike before and around their one
// OpenAI request: the governance gate, their required String input, the model and the
// API key, then the POST to an endpoint under the OpenAI base URL with the bearer key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider.h"

namespace rudivir::nodes::ai {

// The model of the audio, speech and image nodes: a String `model` input as it is (empty
// included), else the variable as it is, else "no model specified: ...".
std::expected<std::string, core::NodeError> resolve_media_model(const core::ValueMap& inputs,
                                                                std::string_view env_var);

struct MediaCall {
  const core::Value* subject;  // the required input, a String
  std::string model;
  std::string api_key;
};

// In this order: the gate, the `subject` input (missing unless a String), the model from
// `model_env`, the OpenAI key.
std::expected<MediaCall, core::NodeError> begin_media_call(std::string_view type_name, bool ungoverned,
                                                           const core::ValueMap& inputs, std::string_view subject,
                                                           std::string_view model_env);

// A POST of `body` to "{OpenAI base URL}{path}" carrying the key as a bearer token.
http::Request openai_media_request(const BaseUrlOverrides& overrides, std::string_view path, std::string body,
                                   std::string content_type, std::string_view api_key);

}  // namespace rudivir::nodes::ai
