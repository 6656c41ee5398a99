/*
 * Turns images and audio into text through one chat call each, and merges text, image and audio
 * items into a single answer. A processor builds its content parts, wraps them in a request with a
 * fixed system prompt and sends it through governed_call, which asks the outbound gate before it
 * touches the client. The orchestrator walks the items in input order, stops at the first failure,
 * renders the results as one context text and, where needed, makes a last synthesis call through
 * the same gate. Refusals and client failures come back as error values.
 */
#include "morvel_agents/multimodal/processors.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "morvel_agents/orchestration/agent_common.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;
using morvel::AgentError;
using morvel::ChatRequest;
using morvel::ContentPart;

namespace {

constexpr std::string_view kVisionSystem =
    "You are a vision analysis assistant. Analyze the provided image and respond to the user's prompt accurately.";
constexpr std::string_view kAudioSystem =
    "You are an audio transcription assistant. Transcribe the provided audio content accurately.";
// The two field names are the ones read_timestamped_reply looks up, and the audio content_parts
// repeats them in the user text, so a change belongs in all three places.
constexpr std::string_view kTimestampSystem =
    "You are an audio transcription assistant. Transcribe the provided audio with timestamps. Return JSON with "
    "'text' and 'segments' fields.";

// Both processors build their requests here and so share seed and token limit; process() sets the
// same two values by hand for its synthesis request.
ChatRequest request_of(std::string model, std::string_view system, std::vector<ContentPart> parts) {
  ChatRequest request;
  request.model = std::move(model);
  request.system_prompt = std::string(system);
  request.seed = 42;
  request.max_tokens = 4096;
  // The turn starts from empty text and its parts are then replaced as a whole, so content_parts
  // holds exactly what was passed in.
  morvel::ConversationTurn turn = morvel::ConversationTurn::text(morvel::MessageRole::User, {});
  turn.content_parts = std::move(parts);
  request.messages.push_back(std::move(turn));
  return request;
}

// One call behind the outbound gate; a client failure becomes an API error of `provider`
// whose message is `what` around the client's text.
asio::awaitable<TextOutcome> governed_call(const std::shared_ptr<const morvel::LlmClient>& client,
                                           const Interceptor& interceptor, ChatRequest request, std::string provider,
                                           std::string_view what) {
  morvel::OutboundEffect effect;
  effect.kind = morvel::OutboundEffectKind::LlmCall;
  // Copied, not moved, because the request still needs its model name for the call below.
  effect.model = request.model;
  auto gate = morvel::check_outbound_effect(interceptor, effect);
  // The gate comes before the client check, so a refused call reports the refusal even when no
  // client is set. A refusal that carries no error of its own gets the generic one.
  if (!gate.allowed()) co_return std::unexpected(gate.error.value_or(AgentError::other("outbound effect refused")));
  if (!client) co_return std::unexpected(AgentError::configuration("no LLM client configured"));
  auto calling = client->chat(request);
  auto reply = co_await std::move(calling);
  if (!reply) {
    // `what` is a run-time value, so fmt cannot check it at compile time: it must be a valid
    // format string with a {} for the client's text. "vision analysis failed: {}" and "timeout"
    // give "vision analysis failed: timeout".
    co_return std::unexpected(
        AgentError::llm_api(std::move(provider), 0, fmt::format(fmt::runtime(what), reply.error().message())));
  }
  co_return std::move(reply->content);
}

}  // namespace

// The default applies when model is unset; a model set to an empty string is passed on as it is.
std::string VisionProcessor::effective_model() const { return model ? *model : std::string(default_model(provider)); }

std::vector<ContentPart> VisionProcessor::content_parts(const ImageInput& image, const std::string& prompt) const {
  morvel::ImagePart picture{std::string(mime_type(image.format)), image.to_base64(), std::nullopt};
  if (provider == VisionProvider::OpenAI) picture.detail = std::string(detail_level_name(detail));
  morvel::TextPart text{prompt};
  // The order of the parts is the order in the message: Anthropic gets the picture before the
  // text, the other providers the text first.
  if (provider == VisionProvider::Anthropic) return {std::move(picture), std::move(text)};
  return {std::move(text), std::move(picture)};
}

// The coroutine holds `image` and the processor's client and interceptor by reference, so image
// and processor must outlive the awaitable. The prompt is taken by value and needs no such care.
asio::awaitable<TextOutcome> VisionProcessor::analyze(const ImageInput& image, std::string prompt) const {
  const std::string chosen = effective_model();
  RUDIVIR_LOG(LogLevel::Debug, kVisionTarget, "analyzing image", {"provider", display_name(provider)}, {"model", chosen},
              {"image_format", format_name(image.format)}, {"image_size", image.data.size()});
  auto calling = governed_call(client, interceptor, request_of(chosen, kVisionSystem, content_parts(image, prompt)),
                               std::string(display_name(provider)), "vision analysis failed: {}");
  co_return co_await std::move(calling);
}

asio::awaitable<std::expected<std::vector<std::string>, AgentError>> VisionProcessor::analyze_batch(
    const std::vector<ImageInput>& images, std::string prompt) const {
  RUDIVIR_LOG(LogLevel::Debug, kVisionTarget, "analyzing batch of images", {"provider", display_name(provider)},
              {"image_count", images.size()});
  if (images.empty()) co_return std::unexpected(AgentError::configuration("analyze_batch requires at least one image"));
  std::vector<std::string> answers;
  // Each image is awaited before the next one starts, so answers[i] belongs to images[i]. If the
  // third of five fails, the first two answers are dropped with it and the last two images are
  // never sent.
  for (const auto& image : images) {
    auto analyzing = analyze(image, prompt);
    auto answer = co_await std::move(analyzing);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    answers.push_back(std::move(*answer));
  }
  co_return answers;
}

std::string AudioProcessor::effective_model() const { return model ? *model : std::string(default_model(provider)); }

// The language goes into the instruction text, with "auto" standing in when none is given:
// "Transcribe this audio. Source language: auto."
std::vector<ContentPart> AudioProcessor::content_parts(const AudioInput& audio, bool timestamps) const {
  const std::string_view instruction = timestamps
                                           ? "Transcribe this audio with timestamps. Return JSON with 'text' and 'segments' fields."
                                           : "Transcribe this audio.";
  return {morvel::TextPart{fmt::format("{} Source language: {}.", instruction, audio.language.value_or("auto"))},
          morvel::AudioPart{std::string(mime_type(audio.format)), std::string(format_name(audio.format)), audio.to_base64()}};
}

asio::awaitable<TextOutcome> AudioProcessor::transcribe(const AudioInput& audio) const {
  const std::string chosen = effective_model();
  RUDIVIR_LOG(LogLevel::Debug, kAudioTarget, "transcribing audio", {"provider", display_name(provider)}, {"model", chosen},
              {"audio_format", format_name(audio.format)}, {"audio_size", audio.data.size()},
              {"language", audio.language.value_or("auto")});
  auto calling = governed_call(client, interceptor, request_of(chosen, kAudioSystem, content_parts(audio, false)),
                               std::string(display_name(provider)), "audio transcription failed: {}");
  co_return co_await std::move(calling);
}

asio::awaitable<std::expected<TimestampedTranscription, AgentError>> AudioProcessor::transcribe_with_timestamps(
    const AudioInput& audio) const {
  RUDIVIR_LOG(LogLevel::Debug, kAudioTarget, "transcribing audio with timestamps", {"provider", display_name(provider)});
  auto calling = governed_call(client, interceptor, request_of(effective_model(), kTimestampSystem, content_parts(audio, true)),
                               std::string(display_name(provider)), "audio transcription with timestamps failed: {}");
  auto reply = co_await std::move(calling);
  // Only a failed call is an error here. A reply that is not the requested JSON still succeeds, as
  // plain text without segments.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_timestamped_reply(*reply);
}

// Reads leniently, since a model may answer in prose.
// {"text":"hi","segments":[{"start":0,"end":1.5,"text":"hi"},{"start":2}]} gives the text "hi" and
// one segment from 0.0 to 1.5; the second element lacks fields and is skipped.
TimestampedTranscription read_timestamped_reply(std::string_view reply) {
  auto parsed = core::read_json_value(reply);
  // Points into `parsed`, which therefore has to stay alive until the last lookup.
  const core::ValueMap* object = parsed ? parsed->as_object() : nullptr;
  auto member = [](const core::ValueMap& m, std::string_view key) -> const core::Value* {
    auto it = m.find(std::string(key));
    return it == m.end() ? nullptr : &it->second;
  };
  const core::Value* text = object ? member(*object, "text") : nullptr;
  // Unparsable input, a non-object and a missing or non-string "text" all end here. Past this line
  // `object` is known to be non-null, which the segments lookup relies on.
  if (!text || !text->is_string()) return {std::string(reply), {}};
  TimestampedTranscription out{std::string(*text->as_str()), {}};
  const core::Value* segments = member(*object, "segments");
  if (!segments || !segments->is_array()) return out;
  auto number = [&](const core::ValueMap& m, std::string_view key) -> std::optional<double> {
    const core::Value* v = member(m, key);
    if (!v) return std::nullopt;
    // The integer form is tried first because a time may be written without a fraction: 2 becomes
    // 2.0.
    if (auto i = v->as_integer()) return static_cast<double>(*i);
    return v->as_float();
  };
  for (const auto& element : *segments->as_array()) {
    const core::ValueMap* m = element.as_object();
    if (!m) continue;
    auto start = number(*m, "start");
    auto end = number(*m, "end");
    const core::Value* segment_text = member(*m, "text");
    // The test is on the optionals, not on the numbers, so a start of 0 counts as present.
    if (!start || !end || !segment_text || !segment_text->is_string()) continue;
    out.segments.push_back({*start, *end, std::string(*segment_text->as_str())});
  }
  return out;
}

// The number is the item's position among all results, not among those of its kind: a text
// followed by an image gives "[TEXT #1]" and "[IMAGE #2]". No results give an empty string.
std::string multimodal_context(const std::vector<ModalityResult>& results) {
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("[{} #{}]\n{}", core::unicode_to_upper(results[i].kind).value_or(results[i].kind), i + 1,
                       results[i].content);
  }
  return out;
}

void MultimodalOrchestrator::set_interceptor(Interceptor interceptor) {
  interceptor_ = std::move(interceptor);
  // A processor that already holds an interceptor keeps it, including one handed over by an
  // earlier call here.
  if (vision_ && !vision_->interceptor) vision_->interceptor = interceptor_;
  if (audio_ && !audio_->interceptor) audio_->interceptor = interceptor_;
}

void MultimodalOrchestrator::set_vision_processor(VisionProcessor processor) {
  // Filling the gap here as well lets the interceptor be set before or after the processor is
  // installed.
  if (!processor.interceptor) processor.interceptor = interceptor_;
  vision_ = std::move(processor);
}

void MultimodalOrchestrator::set_audio_processor(AudioProcessor processor) {
  if (!processor.interceptor) processor.interceptor = interceptor_;
  audio_ = std::move(processor);
}

// Suspends while holding references into `input`, so the input and the orchestrator must outlive
// the awaitable.
asio::awaitable<TextOutcome> MultimodalOrchestrator::process(const MultimodalInput& input) const {
  RUDIVIR_LOG(LogLevel::Debug, kMultimodalTarget, "processing multimodal input", {"item_count", input.items.size()});
  if (input.items.empty()) {
    co_return std::unexpected(AgentError::configuration("multimodal input is empty: at least one item is required"));
  }
  std::vector<ModalityResult> results;
  bool text_only = true;
  for (const auto& item : input.items) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      results.push_back({"text", *text, {}});
    } else if (const auto* image = std::get_if<ImageInput>(&item)) {
      text_only = false;
      // Checked when the item is reached, so the calls for earlier items have already been made by
      // then.
      if (!vision_) {
        co_return std::unexpected(AgentError::configuration(
            "image input provided but no VisionProcessor is configured; call set_vision_processor() first"));
      }
      // The prompt serves twice: as the question put to each image here and as the user message of
      // the synthesis below. Transcription does not receive it.
      auto analyzing = vision_->analyze(*image, input.prompt.value_or("Describe this image in detail."));
      auto answer = co_await std::move(analyzing);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      results.push_back({"image", std::move(*answer), {{"format", std::string(format_name(image->format))}}});
    } else {
      const auto& audio = std::get<AudioInput>(item);
      text_only = false;
      if (!audio_) {
        co_return std::unexpected(AgentError::configuration(
            "audio input provided but no AudioProcessor is configured; call set_audio_processor() first"));
      }
      auto transcribing = audio_->transcribe(audio);
      auto answer = co_await std::move(transcribing);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      results.push_back({"audio", std::move(*answer), {{"format", std::string(format_name(audio.format))}}});
    }
  }
  std::string context = multimodal_context(results);
  // Plain text with no prompt needs no model, so the labelled context is returned directly,
  // without the template or the gate. One image or audio item, or a prompt, is enough to lead to
  // synthesis.
  if (text_only && !input.prompt) co_return context;

  // The template must contain {context}, as this is how the results reach the model. Inserted text
  // is not searched again, so a literal {context} inside an item stays as it is.
  std::string system = replace_all(template_, "{context}", context);
  const std::string model = synthesis_model_.value_or("gpt-4o");
  RUDIVIR_LOG(LogLevel::Debug, kMultimodalTarget, "synthesizing multimodal results", {"model", model});
  ChatRequest request;
  request.model = model;
  request.system_prompt = std::move(system);
  request.seed = 42;
  request.max_tokens = 4096;
  request.messages.push_back(morvel::ConversationTurn::text(
      morvel::MessageRole::User, input.prompt.value_or("Synthesize the above multimodal content into a coherent response.")));
  // Uses the orchestrator's own client and interceptor, which may differ from those of the
  // processors.
  auto calling = governed_call(client_, interceptor_, std::move(request), "MultimodalOrchestrator", "synthesis failed: {}");
  co_return co_await std::move(calling);
}

}  // namespace rudivir::morvel_agents
