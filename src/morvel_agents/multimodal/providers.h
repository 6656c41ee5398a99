// The providers of the vision and speech-to-text processors and the image detail
// level: their names (what the Python `provider` / `detail_level` getters return),
// their display texts (log fields and error texts), their default models, and the
// reading of a name as callers give it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "morvel_agents/multimodal/error.h"

namespace rudivir::morvel_agents {

enum class VisionProvider : std::uint8_t { OpenAI, Anthropic, Google };
// The speech-to-text provider of the audio processor.
enum class AudioProvider : std::uint8_t { OpenAIWhisper, Google };
using SpeechProvider = AudioProvider;
// Sent with the image for OpenAI only.
enum class DetailLevel : std::uint8_t { Low, High, Auto };

inline constexpr DetailLevel kDefaultDetailLevel = DetailLevel::Auto;

// "openai", "anthropic", "google".
std::string_view provider_name(VisionProvider provider) noexcept;
// "openai_whisper", "google".
std::string_view provider_name(AudioProvider provider) noexcept;

// "OpenAI", "Anthropic", "Google".
std::string_view display_name(VisionProvider provider) noexcept;
// "OpenAI Whisper", "Google".
std::string_view display_name(AudioProvider provider) noexcept;

// The model used when the processor names none: "gpt-4o", "claude-3-sonnet-20240229",
// "gemini-1.5-pro" (vision); "gpt-4o", "gemini-1.5-pro" (audio).
std::string_view default_model(VisionProvider provider) noexcept;
std::string_view default_model(AudioProvider provider) noexcept;

// "low", "high", "auto".
std::string_view detail_level_name(DetailLevel level) noexcept;

// Full Unicode lower-casing, then "openai", "anthropic" or "google". The refusal
// quotes the lower-cased name: unknown vision provider: "x"; use "openai", "anthropic", or "google"
std::expected<VisionProvider, MultimodalError> parse_vision_provider(std::string_view name);

// Full Unicode lower-casing, then "openai_whisper", "whisper" or "openai" (all
// OpenAIWhisper) or "google". Refusal: unknown audio provider: "x"; use "openai_whisper" or "google"
std::expected<AudioProvider, MultimodalError> parse_audio_provider(std::string_view name);

// Exact, case-sensitive. Refusal quotes the name as given:
// unknown detail level: "x"; use "low", "high", or "auto"
std::expected<DetailLevel, MultimodalError> parse_detail_level(std::string_view name);

}  // namespace rudivir::morvel_agents

// The providers format as their display texts, the detail level as its name.
template <>
struct fmt::formatter<rudivir::morvel_agents::VisionProvider> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::morvel_agents::VisionProvider p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::morvel_agents::display_name(p), ctx);
  }
};

template <>
struct fmt::formatter<rudivir::morvel_agents::AudioProvider> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::morvel_agents::AudioProvider p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::morvel_agents::display_name(p), ctx);
  }
};

template <>
struct fmt::formatter<rudivir::morvel_agents::DetailLevel> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::morvel_agents::DetailLevel d, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::morvel_agents::detail_level_name(d), ctx);
  }
};
