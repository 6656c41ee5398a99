// Images and audio as multimodal processors take them: the raw bytes, a closed format and
// an optional hint, read from bytes, base64 or a file, and written as base64 and data URIs
// for model requests. A multimodal input is an ordered list of text, image and audio items.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvel/llm/error.h"
#include "morvel_agents/multimodal/media_format.h"

namespace rudivir::morvel_agents {

// The multimodal reader errors as the agent error callers see.
morvel::AgentError to_agent_error(const MultimodalError& error);

struct ImageInput {
  std::string data;  // the encoded image, not inspected
  ImageFormat format = ImageFormat::Png;
  std::optional<std::string> description;

  static std::expected<ImageInput, morvel::AgentError> create(std::string data, std::string_view format,
                                                              std::optional<std::string> description = std::nullopt);
  static std::expected<ImageInput, morvel::AgentError> from_base64(std::string_view text, std::string_view format,
                                                                   std::optional<std::string> description = std::nullopt);
  // The format from the file name's extension; the file is read only when it names one.
  static std::expected<ImageInput, morvel::AgentError> from_file(const std::string& path);

  std::string to_base64() const;
  // "data:image/png;base64,...".
  std::string to_data_uri() const;
};

struct AudioInput {
  std::string data;
  AudioFormat format = AudioFormat::Mp3;
  std::optional<std::string> language;

  static std::expected<AudioInput, morvel::AgentError> create(std::string data, std::string_view format,
                                                              std::optional<std::string> language = std::nullopt);
  static std::expected<AudioInput, morvel::AgentError> from_base64(std::string_view text, std::string_view format,
                                                                   std::optional<std::string> language = std::nullopt);
  static std::expected<AudioInput, morvel::AgentError> from_file(const std::string& path);

  std::string to_base64() const;
};

using MultimodalItem = std::variant<std::string, ImageInput, AudioInput>;

struct MultimodalInput {
  std::vector<MultimodalItem> items;
  std::optional<std::string> prompt;

  void add_text(std::string text) { items.emplace_back(std::move(text)); }
  void add_image(ImageInput image) { items.emplace_back(std::move(image)); }
  void add_audio(AudioInput audio) { items.emplace_back(std::move(audio)); }
  std::size_t size() const noexcept { return items.size(); }
};

// The text after the last "." of the path's file name; none for "..", a name whose only
// "." is its first character, a name without one, or an extension that is not UTF-8.
std::optional<std::string> file_extension(std::string_view path);

}  // namespace rudivir::morvel_agents
