// What the sentiment, classification and summarization nodes share: one chat call of two
// messages (system task and format, user text) to the provider the model name selects,
// cutting a JSON object out of the model's answer, the common configuration (temperature,
// time-out, client, ungoverned) and the common execution steps around the node's own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/chat_wire.h"
#include "nodes/ai/provider.h"

namespace rudivir::nodes::ai {

// One chat request, no retry; the text of the model's first answer part.
std::expected<std::string, core::NodeError> call_llm_chat(const http::Client& client, std::string_view api_key,
                                                          std::string_view base_url, std::string_view model,
                                                          const std::vector<ChatMessage>& messages,
                                                          std::optional<double> temperature, AiProvider provider);

// The JSON object in a model answer: the trimmed answer when it starts with "{", the inside
// of a ```json or ``` fence, or the span from the first "{" to the last "}".
std::expected<std::string, core::NodeError> extract_json_block(std::string_view answer);

// The common part of the three nodes' configuration.
struct AnalysisSettings {
  std::optional<double> temperature;
  bool ungoverned = false;
};

// The common keys read after the node's own: temperature, timeout_ms and the client.
std::expected<http::Client, core::NodeError> read_analysis_tail(const core::ValueMap& config,
                                                                AnalysisSettings& settings);

// What the common steps hand the node after the chat: the parsed JSON block and the
// resolved model and provider (the node adds them as `model` and `provider`).
struct AnalysisAnswer {
  core::Value json;
  std::string model;
  AiProvider provider;
};

// Called after the `text` check with the text: the node's own input steps and its two
// messages, or the node's input failure.
using MessageBuilder = std::function<std::expected<std::vector<ChatMessage>, core::NodeError>(std::string_view text)>;

// The common execution: gate, `text`, the node's steps, model/provider/key/base URL, the
// chat, the JSON block and its parse ("failed to parse {kind} response as JSON").
std::expected<AnalysisAnswer, core::NodeError> run_text_analysis(
    std::string_view type_name, std::string_view kind, const AnalysisSettings& settings, const http::Client& client,
    const BaseUrlOverrides& overrides, const core::ValueMap& inputs, const MessageBuilder& build_messages);

// Answer fields: a string, or a number of any form as a float; nothing otherwise.
std::optional<std::string> answer_text(const core::Value& answer, std::string_view key);
std::optional<double> answer_number(const core::Value& answer, std::string_view key);
// The String elements of an Array value, in order.
std::vector<std::string> string_elements(const core::Value* value);

// `model` and `provider` outputs.
void add_model_outputs(core::ValueMap& outputs, const AnalysisAnswer& answer);

}  // namespace rudivir::nodes::ai
