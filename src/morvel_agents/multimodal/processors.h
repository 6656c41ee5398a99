// The vision and audio processors: one governed chat call of a vision- or audio-capable
// model per image analysis or transcription, the input sent as content parts of a single
// user message under a fixed system prompt; and the multimodal orchestrator that turns
// every item of an input into text and lets a model synthesise one answer from them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/llm/client.h"
#include "morvel/outbound_effect.h"
#include "morvel_agents/multimodal/media.h"
#include "morvel_agents/multimodal/providers.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kVisionTarget = "morvel_agents::multimodal::vision";
inline constexpr std::string_view kAudioTarget = "morvel_agents::multimodal::audio";
inline constexpr std::string_view kMultimodalTarget = "morvel_agents::multimodal::orchestrator";

using Interceptor = std::shared_ptr<const morvel::OutboundEffectInterceptor>;
using TextOutcome = std::expected<std::string, morvel::AgentError>;

struct VisionProcessor {
  VisionProvider provider = VisionProvider::OpenAI;
  DetailLevel detail = kDefaultDetailLevel;
  std::optional<std::string> model;
  std::shared_ptr<const morvel::LlmClient> client;
  Interceptor interceptor;  // the client's own when it is governed

  std::string effective_model() const;
  // The parts of one analysis, in the provider's order.
  std::vector<morvel::ContentPart> content_parts(const ImageInput& image, const std::string& prompt) const;
  boost::asio::awaitable<TextOutcome> analyze(const ImageInput& image, std::string prompt) const;
  // One after another; the first failure ends the batch.
  boost::asio::awaitable<std::expected<std::vector<std::string>, morvel::AgentError>> analyze_batch(
      const std::vector<ImageInput>& images, std::string prompt) const;
};

struct TranscriptSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct TimestampedTranscription {
  std::string text;
  std::vector<TranscriptSegment> segments;
};

// A JSON object with a text "text" (and well-formed "segments"), else the whole reply.
TimestampedTranscription read_timestamped_reply(std::string_view reply);

struct AudioProcessor {
  AudioProvider provider = AudioProvider::OpenAIWhisper;
  std::optional<std::string> model;
  std::shared_ptr<const morvel::LlmClient> client;
  Interceptor interceptor;

  std::string effective_model() const;
  std::vector<morvel::ContentPart> content_parts(const AudioInput& audio, bool timestamps) const;
  boost::asio::awaitable<TextOutcome> transcribe(const AudioInput& audio) const;
  boost::asio::awaitable<std::expected<TimestampedTranscription, morvel::AgentError>> transcribe_with_timestamps(
      const AudioInput& audio) const;
};

inline constexpr std::string_view kDefaultSynthesisTemplate =
    "You are a multimodal synthesis assistant. The following content was extracted from multiple modalities (text, "
    "images, audio). Synthesize them into a coherent response.\n\n{context}";

struct ModalityResult {
  std::string kind;  // "text", "image", "audio"
  std::string content;
  std::map<std::string, std::string> metadata;
};

// "[TEXT #1]\nContext" sections joined by a blank line.
std::string multimodal_context(const std::vector<ModalityResult>& results);

class MultimodalOrchestrator {
 public:
  MultimodalOrchestrator(std::shared_ptr<const morvel::LlmClient> client, std::optional<std::string> synthesis_model)
      : client_(std::move(client)), synthesis_model_(std::move(synthesis_model)) {}

  // Also handed to each installed processor that has none.
  void set_interceptor(Interceptor interceptor);
  void set_vision_processor(VisionProcessor processor);
  void set_audio_processor(AudioProcessor processor);
  void set_synthesis_prompt(std::string text) { template_ = std::move(text); }
  bool has_vision() const noexcept { return vision_.has_value(); }
  bool has_audio() const noexcept { return audio_.has_value(); }

  boost::asio::awaitable<TextOutcome> process(const MultimodalInput& input) const;

 private:
  std::shared_ptr<const morvel::LlmClient> client_;
  std::optional<std::string> synthesis_model_;
  std::string template_ = std::string(kDefaultSynthesisTemplate);
  std::optional<VisionProcessor> vision_;
  std::optional<AudioProcessor> audio_;
  Interceptor interceptor_;
};

}  // namespace rudivir::morvel_agents
