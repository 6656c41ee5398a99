/*
 * Builds image and audio inputs from raw bytes, base64 text or a file, and encodes them again for
 * requests. Every path settles the format first and only then decodes or reads the data. Failures
 * of the format parsers pass through to_agent_error, while decoding and reading failures become
 * configuration errors directly. The image and audio halves share the decoding and file-reading
 * helpers and differ in the parser and the word used in messages.
 */
#include "morvel_agents/multimodal/media.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/file_read.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

using morvel::AgentError;

// Passes the bare message, not display(), because the agent error's configuration kind adds the
// same prefix itself and it would appear twice.
AgentError to_agent_error(const MultimodalError& error) {
  if (error.kind == MultimodalError::Kind::Config) return AgentError::configuration(error.message);
  return AgentError::other(error.message);
}

// For "shots/a.tar.PNG" the name is "a.tar.PNG" and the result "PNG", with its case kept. A name
// ending in a dot, such as "photo.", gives an empty extension rather than none, which the format
// parser then refuses.
std::optional<std::string> file_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The ".." test is needed because its last dot is at index 1 and would pass the check below. An
  // empty name comes from a path ending in a slash.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!utf8::is_valid(extension)) return std::nullopt;
  return std::string(extension);
}

namespace {

// Standard alphabet, padding required; `kind` is "image" or "audio".
std::expected<std::string, AgentError> decoded(std::string_view text, std::string_view kind) {
  // The detailed decoder is used so that the message can say what was wrong with the text.
  auto bytes = core::base64_decode_detailed(text);
  if (!bytes) {
    return std::unexpected(
        AgentError::configuration(fmt::format("invalid base64 {} data: {}", kind, core::to_string(bytes.error()))));
  }
  return std::string(bytes->begin(), bytes->end());
}

// Reads a media file whose extension `parse` accepts; `kind` is "image" or "audio".
template <typename Format, typename Parse>
std::expected<std::pair<std::string, Format>, AgentError> read_media(const std::string& path, std::string_view kind,
                                                                     Parse parse) {
  // Format appears only in the return type, so callers must name it explicitly, while Parse is
  // deduced from the argument.
  auto extension = file_extension(path);
  if (!extension) {
    return std::unexpected(
        AgentError::configuration(fmt::format("cannot determine {} format: file has no extension: {}", kind, path)));
  }
  // Parsing comes before reading, so a missing file called "x.bmp" is reported as an unsupported
  // format and not as a read failure.
  auto format = parse(*extension);
  if (!format) return std::unexpected(to_agent_error(format.error()));
  auto bytes = core::read_regular_file(path);
  if (!bytes) {
    return std::unexpected(AgentError::configuration(fmt::format("failed to read {} file {}: {}", kind, path, bytes.error().message())));
  }
  return std::pair<std::string, Format>{std::move(*bytes), *format};
}

}  // namespace

std::expected<ImageInput, AgentError> ImageInput::create(std::string data, std::string_view format,
                                                         std::optional<std::string> description) {
  auto parsed = parse_image_format(format);
  if (!parsed) return std::unexpected(to_agent_error(parsed.error()));
  return ImageInput{std::move(data), *parsed, std::move(description)};
}

std::expected<ImageInput, AgentError> ImageInput::from_base64(std::string_view text, std::string_view format,
                                                              std::optional<std::string> description) {
  // When both the format and the text are bad, the format error is the one returned, and no
  // decoding work is done.
  auto parsed = parse_image_format(format);
  if (!parsed) return std::unexpected(to_agent_error(parsed.error()));
  auto bytes = decoded(text, "image");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ImageInput{std::move(*bytes), *parsed, std::move(description)};
}

std::expected<ImageInput, AgentError> ImageInput::from_file(const std::string& path) {
  auto read = read_media<ImageFormat>(path, "image", parse_image_format);
  if (!read) return std::unexpected(std::move(read.error()));
  // A file supplies no description, so the caller sets that field afterwards if it has one.
  return ImageInput{std::move(read->first), read->second, std::nullopt};
}

std::string ImageInput::to_base64() const { return core::base64_encode(data); }

// The three bytes "abc" as a PNG give "data:image/png;base64,YWJj".
std::string ImageInput::to_data_uri() const { return fmt::format("data:{};base64,{}", mime_type(format), to_base64()); }

std::expected<AudioInput, AgentError> AudioInput::create(std::string data, std::string_view format,
                                                         std::optional<std::string> language) {
  auto parsed = parse_audio_format(format);
  if (!parsed) return std::unexpected(to_agent_error(parsed.error()));
  return AudioInput{std::move(data), *parsed, std::move(language)};
}

std::expected<AudioInput, AgentError> AudioInput::from_base64(std::string_view text, std::string_view format,
                                                              std::optional<std::string> language) {
  auto parsed = parse_audio_format(format);
  if (!parsed) return std::unexpected(to_agent_error(parsed.error()));
  auto bytes = decoded(text, "audio");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return AudioInput{std::move(*bytes), *parsed, std::move(language)};
}

std::expected<AudioInput, AgentError> AudioInput::from_file(const std::string& path) {
  auto read = read_media<AudioFormat>(path, "audio", parse_audio_format);
  if (!read) return std::unexpected(std::move(read.error()));
  // The language hint stays empty for the same reason as an image's description.
  return AudioInput{std::move(read->first), read->second, std::nullopt};
}

std::string AudioInput::to_base64() const { return core::base64_encode(data); }

}  // namespace rudivir::morvel_agents
