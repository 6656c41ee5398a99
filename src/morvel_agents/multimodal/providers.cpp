/*
 * Translates the provider and detail level enums to their texts and default models, and reads
 * names back into enums. The outward direction indexes constant tables by the enum's numeric
 * value, so the row order must follow the declaration order. The parsers compare against their own
 * literals and do not consult the tables, so a new provider needs a table row, a parser branch and
 * an updated refusal text.
 */
#include "morvel_agents/multimodal/providers.h"

#include <optional>
#include <string>

#include "core/debug_text.h"
#include "core/unicode_case.h"

namespace rudivir::morvel_agents {
namespace {

struct ProviderRow {
  std::string_view name;
  std::string_view display;
  std::string_view model;
};

// Indexed by VisionProvider: Google has the value 2 and so reads the third row, "gemini-1.5-pro".
constexpr std::array<ProviderRow, 3> kVision = {{
    {"openai", "OpenAI", "gpt-4o"},
    {"anthropic", "Anthropic", "claude-3-sonnet-20240229"},
    {"google", "Google", "gemini-1.5-pro"},
}};

// Indexed by AudioProvider, where Google is 1 and not 2 as in the vision table, so an index of one
// enum must not be used with the other table.
constexpr std::array<ProviderRow, 2> kAudio = {{
    {"openai_whisper", "OpenAI Whisper", "gpt-4o"},
    {"google", "Google", "gemini-1.5-pro"},
}};

constexpr std::array<std::string_view, 3> kDetailNames = {"low", "high", "auto"};

// An index past the end falls back to the first row instead of reading outside the table: 7 in a
// table of 3 gives row 0. The tables are constants of static lifetime, so views taken from a row
// stay valid.
template <typename T, std::size_t N>
const T& row(const std::array<T, N>& table, std::uint8_t index) noexcept {
  return table[index < N ? index : 0];
}

std::string lowered_or_given(std::string_view name) {
  std::optional<std::string> lowered = core::unicode_to_lower(name);
  // When lower-casing yields nothing, the name is compared as given.
  return lowered ? std::move(*lowered) : std::string(name);
}

// `prefix` + the name in double quotes (quotes, backslashes and control characters
// escaped) + `suffix`: the name may hold anything a caller typed.
MultimodalError refusal(MultimodalError::Kind kind, std::string_view prefix, std::string_view name,
                        std::string_view suffix) {
  std::string message(prefix);
  core::append_debug_str(message, name);
  message += suffix;
  return MultimodalError{kind, std::move(message)};
}

}  // namespace

std::string_view provider_name(VisionProvider provider) noexcept {
  return row(kVision, static_cast<std::uint8_t>(provider)).name;
}
std::string_view provider_name(AudioProvider provider) noexcept {
  return row(kAudio, static_cast<std::uint8_t>(provider)).name;
}
std::string_view display_name(VisionProvider provider) noexcept {
  return row(kVision, static_cast<std::uint8_t>(provider)).display;
}
std::string_view display_name(AudioProvider provider) noexcept {
  return row(kAudio, static_cast<std::uint8_t>(provider)).display;
}
std::string_view default_model(VisionProvider provider) noexcept {
  return row(kVision, static_cast<std::uint8_t>(provider)).model;
}
std::string_view default_model(AudioProvider provider) noexcept {
  return row(kAudio, static_cast<std::uint8_t>(provider)).model;
}
std::string_view detail_level_name(DetailLevel level) noexcept {
  return row(kDetailNames, static_cast<std::uint8_t>(level));
}

// The whole name has to match, with no trimming: "OpenAI" is accepted, " openai" is refused.
std::expected<VisionProvider, MultimodalError> parse_vision_provider(std::string_view name) {
  const std::string n = lowered_or_given(name);
  if (n == "openai") return VisionProvider::OpenAI;
  if (n == "anthropic") return VisionProvider::Anthropic;
  if (n == "google") return VisionProvider::Google;
  return std::unexpected(refusal(MultimodalError::Kind::UnknownProvider, "unknown vision provider: ", n,
                                 "; use \"openai\", \"anthropic\", or \"google\""));
}

std::expected<AudioProvider, MultimodalError> parse_audio_provider(std::string_view name) {
  const std::string n = lowered_or_given(name);
  // Aliases do not survive a round trip: "whisper" parses to OpenAIWhisper, whose provider_name is
  // "openai_whisper".
  if (n == "openai_whisper" || n == "whisper" || n == "openai") return AudioProvider::OpenAIWhisper;
  if (n == "google") return AudioProvider::Google;
  return std::unexpected(refusal(MultimodalError::Kind::UnknownProvider, "unknown audio provider: ", n,
                                 "; use \"openai_whisper\" or \"google\""));
}

// No lower-casing here, unlike the provider parsers: "High" is refused and quoted as "High".
std::expected<DetailLevel, MultimodalError> parse_detail_level(std::string_view name) {
  if (name == "low") return DetailLevel::Low;
  if (name == "high") return DetailLevel::High;
  if (name == "auto") return DetailLevel::Auto;
  return std::unexpected(refusal(MultimodalError::Kind::UnknownDetailLevel, "unknown detail level: ", name,
                                 "; use \"low\", \"high\", or \"auto\""));
}

}  // namespace rudivir::morvel_agents
