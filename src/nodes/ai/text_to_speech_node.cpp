/*
 * Turns a text input into base64 audio with one POST to the OpenAI speech endpoint. The shared
 * media-call opening runs first and yields the subject text, model and key, or the error to
 * return. After that, voice and speed are settled, the JSON body is built and the request is
 * checked and sent. The reply body is taken as raw audio, so it is encoded rather than parsed. The
 * output repeats the model and voice that were sent.
 */
#include "nodes/ai/text_to_speech_node.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "nodes/ai/chat_wire.h"
#include "nodes/ai/media_call.h"
#include "nodes/http/http_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("text", Kind::String, "Text to convert to speech", true),
          make_param("model", Kind::String, "Model name (env: TTS_MODEL)"),
          make_param("voice", Kind::String, "Voice: alloy, echo, fable, onyx, nova, shimmer"),
          make_param("speed", Kind::Float, "Speed multiplier (0.25-4.0, default: 1.0)"), ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("audio", Kind::String, "Base64-encoded audio data"), model_used_param(),
          make_param("voice", Kind::String, "Voice used")};
}

}  // namespace

core::NodeMetadata TextToSpeechNode::metadata() {
  return library_metadata(kTypeName, "Convert text to speech audio via OpenAI TTS API", "ai", registered_params(inputs()),
                          registered_params(outputs()), {"ai", "tts", "speech", "audio"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> TextToSpeechNode::create(ValueMap config) {
  return create_provider_node<TextToSpeechNode>(config, ClientGuard::Basic, 120000);
}

TextToSpeechNode::TextToSpeechNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), ungoverned, std::move(client), std::move(overrides)) {}

std::expected<ValueMap, NodeError> TextToSpeechNode::execute(const core::ExecutionContext&, ValueMap in) const {
  auto call = begin_media_call(kTypeName, ungoverned_, in, "text", "TTS_MODEL");
  if (!call) return std::unexpected(std::move(call.error()));
  std::string voice = "alloy";
  if (const Value* v = typed(in, "voice", core::ValueKind::String)) voice = std::string(v->string_unchecked().view());
  // 1.0 stands when typed() finds no Float. Values outside the range are pulled to the nearer
  // bound, not refused: 9.0 is sent as 4.0 and 0.1 as 0.25.
  double speed = 1.0;
  if (const Value* v = typed(in, "speed", core::ValueKind::Float)) speed = v->float_unchecked();
  // Comparisons, not std::clamp: a NaN passes both unchanged and goes out as null.
  if (speed < 0.25) speed = 0.25;
  if (speed > 4.0) speed = 4.0;
  const ValueMap body{
      {"input", *call->subject}, {"model", Value(call->model)}, {"speed", temperature_value(speed)}, {"voice", Value(voice)}};
  const http::Request request =
      openai_media_request(overrides_, "/audio/speech", core::to_json(body), "application/json", call->api_key);
  // A request that fails the header check returns here, before anything is sent.
  if (auto ok = check_key_headers(request); !ok) {
    return std::unexpected(NodeError::execution_failed(fmt::format("TTS API request failed: {}", ok.error())));
  }
  auto response = client_.send(request);
  if (!response) {
    const std::string error_text = client_error_text(response.error());
    // The size limit concerns the reply, so this kind is worded as a failed read; the other kinds
    // are reported as a failed request.
    if (response.error().kind == http::ErrorKind::TooLarge) {
      return std::unexpected(NodeError::execution_failed(fmt::format("Failed to read TTS response body: {}", error_text)));
    }
    return std::unexpected(NodeError::execution_failed(fmt::format("TTS API request failed: {}", error_text)));
  }
  // Status 199 or 300 fails here, as does a redirect status that gets this far. The error body can
  // hold arbitrary bytes, so ill-formed UTF-8 is replaced before it joins the message.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("TTS API returned {}: {}", status_text(response->status), utf8::replace_ill_formed(response->body))));
  }
  ValueMap out;
  out.insert("audio", Value(core::base64_encode(std::string_view(response->body))));
  out.insert("model", Value(call->model));
  out.insert("voice", Value(voice));
  return out;
}

}  // namespace rudivir::nodes::ai
