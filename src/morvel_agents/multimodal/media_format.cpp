/*
 * Maps media formats to names and MIME types through tables indexed by enumerator value, and reads
 * names back by searching the same tables. Parsing therefore accepts each name that format_name
 * returns, whatever its case.
 */
#include "morvel_agents/multimodal/media_format.h"

#include <optional>
#include <string>

#include "core/unicode_case.h"

namespace rudivir::morvel_agents {
namespace {

// The order must match the ImageFormat enumerators, as must the MIME table's, because the enum
// value is the index.
constexpr std::array<std::string_view, 4> kImageNames = {"png", "jpeg", "gif", "webp"};
constexpr std::array<std::string_view, 4> kImageMimes = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp"};
constexpr std::array<std::string_view, 5> kAudioNames = {"mp3", "wav", "ogg", "flac", "m4a"};
// MIME types need their own table since they cannot be built from the names: m4a is "audio/mp4"
// and mp3 is "audio/mpeg".
constexpr std::array<std::string_view, 5> kAudioMimes = {"audio/mpeg", "audio/wav", "audio/ogg",
                                                         "audio/flac", "audio/mp4"};

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, std::uint8_t index) noexcept {
  // A value cast from outside the enum falls back to the first entry, so an image format of 7
  // reads as "png" instead of indexing past the table.
  return table[index < N ? index : 0];
}

// The lower-cased name, or the name as given when it is too long to lower-case
// (no format name is that long, so it is refused either way).
std::string lowered_or_given(std::string_view name) {
  std::optional<std::string> lowered = core::unicode_to_lower(name);
  return lowered ? std::move(*lowered) : std::string(name);
}

}  // namespace

std::string_view format_name(ImageFormat format) noexcept {
  return pick(kImageNames, static_cast<std::uint8_t>(format));
}
std::string_view format_name(AudioFormat format) noexcept {
  return pick(kAudioNames, static_cast<std::uint8_t>(format));
}
std::string_view mime_type(ImageFormat format) noexcept {
  return pick(kImageMimes, static_cast<std::uint8_t>(format));
}
std::string_view mime_type(AudioFormat format) noexcept {
  return pick(kAudioMimes, static_cast<std::uint8_t>(format));
}

std::expected<ImageFormat, MultimodalError> parse_image_format(std::string_view name) {
  std::string n = lowered_or_given(name);
  for (const ImageFormat f : kAllImageFormats) {
    if (n == format_name(f)) return f;
  }
  // The alias stays out of the table, so "JPG" is lowered to "jpg", misses the loop and becomes
  // Jpeg, whose name is still "jpeg".
  if (n == "jpg") return ImageFormat::Jpeg;
  return std::unexpected(MultimodalError{MultimodalError::Kind::Config, "unsupported image format: " + n});
}

std::expected<AudioFormat, MultimodalError> parse_audio_format(std::string_view name) {
  std::string n = lowered_or_given(name);
  // Audio has no aliases, so a name outside the table is refused.
  for (const AudioFormat f : kAllAudioFormats) {
    if (n == format_name(f)) return f;
  }
  return std::unexpected(MultimodalError{MultimodalError::Kind::Config, "unsupported audio format: " + n});
}

}  // namespace rudivir::morvel_agents
