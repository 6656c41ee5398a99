// The closed media formats of multimodal inputs: their names (what callers and
// log fields see), their MIME types (what requests carry) and the reading of a
// format name (full Unicode lower-casing, then an exact match; "jpg" is jpeg).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "morvel_agents/multimodal/error.h"

namespace rudivir::morvel_agents {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, Webp };
enum class AudioFormat : std::uint8_t { Mp3, Wav, Ogg, Flac, M4a };

inline constexpr std::array<ImageFormat, 4> kAllImageFormats = {ImageFormat::Png, ImageFormat::Jpeg,
                                                                ImageFormat::Gif, ImageFormat::Webp};
inline constexpr std::array<AudioFormat, 5> kAllAudioFormats = {
    AudioFormat::Mp3, AudioFormat::Wav, AudioFormat::Ogg, AudioFormat::Flac, AudioFormat::M4a};

// "png", "jpeg", "gif", "webp".
std::string_view format_name(ImageFormat format) noexcept;
// "mp3", "wav", "ogg", "flac", "m4a".
std::string_view format_name(AudioFormat format) noexcept;

// "image/png", "image/jpeg", "image/gif", "image/webp".
std::string_view mime_type(ImageFormat format) noexcept;
// "audio/mpeg", "audio/wav", "audio/ogg", "audio/flac", "audio/mp4".
std::string_view mime_type(AudioFormat format) noexcept;

// A configuration error "unsupported image format: {}" (audio alike) carrying the
// lower-cased name; surrounding spaces are not trimmed.
std::expected<ImageFormat, MultimodalError> parse_image_format(std::string_view name);
std::expected<AudioFormat, MultimodalError> parse_audio_format(std::string_view name);

}  // namespace rudivir::morvel_agents

// Both format as their names.
template <>
struct fmt::formatter<rudivir::morvel_agents::ImageFormat> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::morvel_agents::ImageFormat f, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::morvel_agents::format_name(f), ctx);
  }
};

template <>
struct fmt::formatter<rudivir::morvel_agents::AudioFormat> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::morvel_agents::AudioFormat f, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::morvel_agents::format_name(f), ctx);
  }
};
