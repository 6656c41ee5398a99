/*
 * Turns base64 audio into a multipart upload and the JSON answer into output values.
 * AudioNode::execute runs the steps in order: begin_media_call settles the model and API key, the
 * audio is decoded, multipart_form lays out the body, and exchange_json sends it and parses the
 * answer. A failure in any of these returns at once, so nothing is sent for audio that does not
 * decode.
 */
#include "nodes/ai/audio_node.h"

#include <utility>

#include <fmt/format.h>

#include "core/base64.h"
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
  return {make_param("audio", Kind::String, "Base64-encoded audio data", true),
          make_param("model", Kind::String, "Model name (env: WHISPER_MODEL)"),
          make_param("language", Kind::String, "Language code"), ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("text", Kind::String, "Transcribed text"), model_used_param(),
          make_param("duration", Kind::Float, "Audio duration in seconds")};
}

}  // namespace

std::pair<std::string, std::string> multipart_form(const std::vector<FormPart>& parts) {
  std::string boundary;
  // The candidates are deterministic, so equal parts give an equal body. The first ends in
  // 00000000 and the second in 9e3779b1. The multiplier is odd, so the 32-bit product does not
  // repeat until n itself wraps.
  for (unsigned n = 0;; ++n) {
    boundary = fmt::format("rudivir-form-boundary-{:08x}", n * 2654435761u);
    bool clash = false;
    for (const FormPart& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  std::string body;
  for (const FormPart& p : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, p.name);
    if (!p.filename.empty()) body += fmt::format("; filename=\"{}\"", p.filename);
    body += "\r\n";
    // The blank line written after the optional Content-Type header ends the part's headers. It is
    // needed even when that header is left out, or the data would be read as a header.
    if (!p.content_type.empty()) body += fmt::format("Content-Type: {}\r\n", p.content_type);
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  // The trailing "--" marks the end of the whole form. With no parts, this line is the entire
  // body.
  body += fmt::format("--{}--\r\n", boundary);
  return {std::move(body), fmt::format("multipart/form-data; boundary={}", boundary)};
}

core::NodeMetadata AudioNode::metadata() {
  return library_metadata(kTypeName, "Audio transcription via OpenAI Whisper API", "ai", registered_params(inputs()),
                          registered_params(outputs()), {"ai", "audio", "transcription", "whisper"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> AudioNode::create(ValueMap config) {
  return create_provider_node<AudioNode>(config, ClientGuard::Basic, 120000);
}

AudioNode::AudioNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), ungoverned, std::move(client), std::move(overrides)) {}

std::expected<ValueMap, NodeError> AudioNode::execute(const core::ExecutionContext&, ValueMap in) const {
  auto call = begin_media_call(kTypeName, ungoverned_, in, "audio", "WHISPER_MODEL");
  if (!call) return std::unexpected(std::move(call.error()));
  const Value* language = typed(in, "language", core::ValueKind::String);
  auto decoded = core::base64_decode(call->subject->string_unchecked().view());
  if (!decoded) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format("invalid base64 audio data: {}", core::to_string(decoded.error()))));
  }
  std::vector<FormPart> parts;
  // The decoded bytes go in raw, zero bytes included, since the string is built from a range and
  // not from a C string. The file name and content type are constants and do not depend on the
  // input.
  parts.push_back({"file", std::string(decoded->begin(), decoded->end()), "audio.wav", "audio/wav"});
  parts.push_back({"model", call->model, "", ""});
  // The duration read below comes with the verbose format, so changing this value affects that
  // output too.
  parts.push_back({"response_format", "verbose_json", "", ""});
  if (language != nullptr) parts.push_back({"language", std::string(language->string_unchecked().view()), "", ""});
  auto [body, content_type] = multipart_form(parts);
  const http::Request request =
      openai_media_request(overrides_, "/audio/transcriptions", std::move(body), std::move(content_type), call->api_key);
  auto parsed = exchange_json(client_, request, {"Whisper API", "Whisper response"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Value* text = member(*parsed, "text");
  const Value* duration = member(*parsed, "duration");
  // JSON may carry the duration as 12.5 or as 12, which arrive as Float and Integer; both are
  // accepted. A missing or differently typed duration is reported as 0.0 and does not fail the
  // node.
  double seconds = 0.0;
  if (duration != nullptr && duration->is_float()) seconds = duration->float_unchecked();
  else if (duration != nullptr && duration->is_integer()) seconds = static_cast<double>(duration->integer_unchecked());
  ValueMap out;
  out.insert("text", Value(text && text->is_string() ? text->string_unchecked().view() : std::string_view()));
  // This is the model that was requested, not one read from the reply.
  out.insert("model", Value(call->model));
  out.insert("duration", Value(seconds));
  return out;
}

}  // namespace rudivir::nodes::ai
