// Embedding request bodies and answer readers of the four embedding families, the
// model-list entry readers, and the Bedrock event-stream decoder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

using EmbeddingRows = std::vector<std::vector<double>>;

core::Value google_embed_body(std::string_view model, std::span<const std::string> texts,
                              std::optional<std::uint32_t> dimensions);
core::Value ollama_embed_body(std::string_view model, std::span<const std::string> texts);
core::Value huggingface_embed_body(std::span<const std::string> texts);

std::expected<EmbeddingRows, LlmClientError> parse_openai_embeddings(std::string_view body);
std::expected<EmbeddingRows, MorvelError> parse_google_embeddings(std::string_view body);
std::expected<EmbeddingRows, MorvelError> parse_ollama_embeddings(std::string_view body);
std::expected<EmbeddingRows, MorvelError> parse_huggingface_embeddings(std::string_view body);

std::expected<EmbeddingRows, MorvelError> embedding_rows_from_arrays(const core::ValueArray& elements);
std::expected<EmbeddingRows, MorvelError> embedding_rows_from_tei_objects(const core::ValueArray& elements);
std::expected<EmbeddingRows, MorvelError> embedding_rows_from_ollama_arrays(const core::ValueArray& elements);

// The payload texts of a Bedrock event stream, in frame order.
std::expected<std::vector<std::string>, std::string> decode_bedrock_event_stream(std::string_view body);

struct ModelEntry {
  std::string id;
  std::string provider;
  std::optional<std::int64_t> created;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
// One element of an OpenAI-style "data" list ("id", optional "created") or of Ollama's
// "models" list ("name"); nothing when the element has no usable name.
std::optional<ModelEntry> openai_model_entry(const core::Value& element, std::string_view provider);
std::optional<ModelEntry> ollama_model_entry(const core::Value& element, std::string_view provider);

}  // namespace rudivir::morvel
