/*
 * Builds the JSON bodies of embedding requests and turns provider replies into rows of doubles,
 * next to a decoder for Bedrock event-stream frames and two readers of model-list entries. The
 * reply parsers share one path: parse the JSON, find the array that holds the embeddings, then
 * convert it row by row. They differ in strictness: the OpenAI and Google parsers drop entries
 * that are not numbers, while the Ollama and HuggingFace ones fail the whole reply. The functions
 * are stateless, and failures are returned as values.
 */
#include "morvel/llm/embeddings.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.h"
#include "core/json.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

Value text_array(std::span<const std::string> texts) {
  ValueArray out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return Value(std::move(out));
}

// Tries the integer form first, so a JSON `1` counts as 1.0. Integers beyond 2^53 may be rounded
// by the conversion to double.
std::optional<double> number_of(const Value& v) {
  if (auto i = v.as_integer()) return static_cast<double>(*i);
  return v.as_float();
}

// Numbers of an array in order, skipping entries that are not numbers.
std::vector<double> lenient_row(const ValueArray& values) {
  std::vector<double> row;
  row.reserve(values.size());
  for (const Value& v : values) {
    // A skipped entry leaves no gap: `[1, "x", 2.5]` becomes {1.0, 2.5}, so the row can be shorter
    // than the array.
    if (auto n = number_of(v)) row.push_back(*n);
  }
  return row;
}

// Fails on the first entry that is not a number, so a returned row has as many values as the
// array. An empty array gives an empty row.
std::expected<std::vector<double>, MorvelError> strict_row(const ValueArray& values, std::string_view not_number) {
  std::vector<double> row;
  row.reserve(values.size());
  for (const Value& v : values) {
    auto n = number_of(v);
    if (!n) return std::unexpected(MorvelError::serialization(std::string(not_number)));
    row.push_back(*n);
  }
  return row;
}

// The caller supplies both error texts, which lets Ollama and HuggingFace replies share this loop
// and still report their own wording. One bad element discards the rows gathered so far.
std::expected<EmbeddingRows, MorvelError> rows_from_arrays(const ValueArray& elements, std::string_view not_array,
                                                           std::string_view not_number) {
  EmbeddingRows rows;
  rows.reserve(elements.size());
  for (const Value& element : elements) {
    const ValueArray* values = element.as_array();
    if (values == nullptr) return std::unexpected(MorvelError::serialization(std::string(not_array)));
    auto row = strict_row(*values, not_number);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Reads four bytes, most significant first: 00 00 01 2C gives 300. The caller must make sure that
// `at + 3` is inside `bytes`. The cast to uint8_t comes first because a signed char of 0x80 or
// above would otherwise be sign-extended and spill ones into the higher bytes.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

}  // namespace

Value google_embed_body(std::string_view model, std::span<const std::string> texts,
                        std::optional<std::uint32_t> dimensions) {
  // A name that already starts with "models/" is kept; any other gets the prefix, so "m" is sent
  // as "models/m".
  std::string prefixed = model.starts_with("models/") ? std::string(model) : "models/" + std::string(model);
  ValueArray requests;
  requests.reserve(texts.size());
  // Each text becomes its own request entry that repeats the model name, and the output dimension
  // when one is given.
  for (const auto& text : texts) {
    ValueMap entry{{"content", Value(ValueMap{{"parts", Value(ValueArray{Value(ValueMap{{"text", text}})})}})},
                   {"model", prefixed}};
    if (dimensions) entry.insert("outputDimensionality", *dimensions);
    requests.emplace_back(std::move(entry));
  }
  return Value(ValueMap{{"requests", Value(std::move(requests))}});
}

Value ollama_embed_body(std::string_view model, std::span<const std::string> texts) {
  return Value(ValueMap{{"input", text_array(texts)}, {"model", model}});
}

Value huggingface_embed_body(std::span<const std::string> texts) {
  return Value(ValueMap{{"inputs", text_array(texts)}});
}

// Rows are returned in order of the reply's `index` fields, not in order of arrival. A missing
// `data` array is an error, whereas a malformed element inside it is passed over.
std::expected<EmbeddingRows, LlmClientError> parse_openai_embeddings(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(LlmClientError::make(LlmClientError::Kind::Deserialization, parsed.error().to_string()));
  const ValueMap* root = parsed->as_object();
  const Value* data = root ? root->get("data") : nullptr;
  if (data == nullptr || !data->is_array()) {
    return std::unexpected(LlmClientError::make(LlmClientError::Kind::Deserialization,
                                                "missing 'data' array in OpenAI embeddings response"));
  }
  std::vector<std::pair<std::int64_t, std::vector<double>>> items;
  items.reserve(data->array_unchecked().size());
  for (Value& element : parsed->as_object()->get("data")->array_unchecked()) {
    const ValueMap* e = element.as_object();
    if (e == nullptr) continue;
    const Value* index = e->get("index");
    const Value* embedding = e->get("embedding");
    auto i = index ? index->as_integer() : std::nullopt;
    // Elements without a non-negative integer index or without an embedding array are skipped, so
    // fewer rows than elements can come back.
    if (!i || *i < 0 || embedding == nullptr || !embedding->is_array()) continue;
    items.emplace_back(*i, lenient_row(embedding->array_unchecked()));
  }
  // The index just ranks the rows: elements with indices 2, 0 come out as rows 0 and 1. Equal
  // indices keep their order in the reply because the sort is stable.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EmbeddingRows rows;
  rows.reserve(items.size());
  for (auto& item : items) rows.push_back(std::move(item.second));
  return rows;
}

// Rows follow the order of the `embeddings` array. An entry without a `values` array fails the
// whole reply, but entries inside `values` that are not numbers are dropped.
std::expected<EmbeddingRows, MorvelError> parse_google_embeddings(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) {
    return std::unexpected(
        MorvelError::serialization(fmt::format("google embed: invalid JSON response: {}", parsed.error().to_string())));
  }
  const ValueMap* root = parsed->as_object();
  const Value* embeddings = root ? root->get("embeddings") : nullptr;
  if (embeddings == nullptr || !embeddings->is_array()) {
    return std::unexpected(MorvelError::serialization("google embed: missing 'embeddings' array in response"));
  }
  EmbeddingRows rows;
  for (const Value& entry : embeddings->array_unchecked()) {
    const ValueMap* e = entry.as_object();
    const Value* values = e ? e->get("values") : nullptr;
    if (values == nullptr || !values->is_array()) {
      return std::unexpected(MorvelError::serialization("google embed: missing 'values' array in embedding entry"));
    }
    rows.push_back(lenient_row(values->array_unchecked()));
  }
  return rows;
}

std::expected<EmbeddingRows, MorvelError> embedding_rows_from_arrays(const ValueArray& elements) {
  return rows_from_arrays(elements, "embedding element is not an array", "embedding value is not a number");
}

std::expected<EmbeddingRows, MorvelError> embedding_rows_from_ollama_arrays(const ValueArray& elements) {
  return rows_from_arrays(elements, "embedding element is not an array in Ollama response",
                          "embedding value is not a number in Ollama response");
}

std::expected<EmbeddingRows, MorvelError> embedding_rows_from_tei_objects(const ValueArray& elements) {
  EmbeddingRows rows;
  rows.reserve(elements.size());
  for (const Value& element : elements) {
    const ValueMap* e = element.as_object();
    const Value* embedding = e ? e->get("embedding") : nullptr;
    if (embedding == nullptr || !embedding->is_array()) {
      return std::unexpected(MorvelError::serialization("missing 'embedding' field in TEI response object"));
    }
    auto row = strict_row(embedding->array_unchecked(), "embedding value is not a number");
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<EmbeddingRows, MorvelError> parse_ollama_embeddings(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(MorvelError::serialization(parsed.error().to_string()));
  const ValueMap* root = parsed->as_object();
  const Value* embeddings = root ? root->get("embeddings") : nullptr;
  if (embeddings == nullptr || !embeddings->is_array()) {
    return std::unexpected(MorvelError::serialization("missing 'embeddings' array in Ollama response"));
  }
  return embedding_rows_from_ollama_arrays(embeddings->array_unchecked());
}

std::expected<EmbeddingRows, MorvelError> parse_huggingface_embeddings(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(MorvelError::serialization(parsed.error().to_string()));
  const ValueArray* elements = parsed->as_array();
  // The first element decides the shape of the reply, so an empty array is rejected here, which
  // also keeps `front()` valid. Later elements of another shape fail in the chosen row reader.
  if (elements == nullptr || elements->empty() || (!elements->front().is_array() && !elements->front().is_object())) {
    return std::unexpected(MorvelError::serialization("unexpected embedding response format from HuggingFace"));
  }
  return elements->front().is_array() ? embedding_rows_from_arrays(*elements)
                                      : embedding_rows_from_tei_objects(*elements);
}

// Walks the frames back to back and returns the decoded text of each in order. An empty body gives
// an empty list; an error in one frame discards the payloads before it.
std::expected<std::vector<std::string>, std::string> decode_bedrock_event_stream(std::string_view body) {
  std::vector<std::string> payloads;
  std::size_t offset = 0;
  while (offset < body.size()) {
    std::size_t remain = body.size() - offset;
    // 16 bytes is the smallest frame: a 12-byte prelude plus a 4-byte message CRC. This check also
    // makes the two length reads below stay in bounds.
    if (remain < 16) {
      return std::unexpected(fmt::format(
          "bedrock event-stream: truncated frame at offset {}: {} bytes remain, need at least 16 for prelude + "
          "message-crc",
          offset, remain));
    }
    std::uint32_t total = read_be32(body, offset);
    std::uint32_t headers = read_be32(body, offset + 4);
    // The sum is done in 64 bits because a header length near 2^32 would wrap in 32 bits and pass.
    // Once this holds, the payload length below cannot underflow, and `total` is at least 16, so
    // the loop moves forward.
    if (std::uint64_t(total) < 16 + std::uint64_t(headers)) {
      return std::unexpected(fmt::format(
          "bedrock event-stream: frame at offset {} declares total_len={} < 16 + headers_len={} (underlength)", offset,
          total, headers));
    }
    if (total > remain) {
      return std::unexpected(fmt::format(
          "bedrock event-stream: frame at offset {} declares total_len={} but only {} bytes remain (overrun)", offset,
          total, remain));
    }
    // The payload lies between the headers and the trailing 4-byte CRC. With total 120 and headers
    // 50 it starts 62 bytes into the frame and is 54 long, ending at 116.
    std::string_view payload = body.substr(offset + 12 + headers, total - headers - 16);
    auto parsed = core::read_json_value(payload);
    if (!parsed) {
      return std::unexpected(fmt::format("bedrock event-stream: frame at offset {} payload is not valid JSON: {}",
                                         offset, parsed.error().to_string()));
    }
    const ValueMap* map = parsed->as_object();
    const Value* bytes = map ? map->get("bytes") : nullptr;
    if (bytes == nullptr || !bytes->is_string()) {
      return std::unexpected(fmt::format(
          "bedrock event-stream: frame at offset {} payload JSON lacks a string `bytes` field (got {})", offset,
          core::to_json(*parsed)));
    }
    auto decoded = core::base64_decode(*bytes->as_str());
    if (!decoded) {
      return std::unexpected(fmt::format("bedrock event-stream: frame at offset {} `bytes` base64-decode failed: {}",
                                         offset, core::to_string(decoded.error())));
    }
    std::string text(decoded->begin(), decoded->end());
    // The decoded bytes are checked here because callers receive them as text.
    if (auto bad = utf8::describe_error(text)) {
      return std::unexpected(
          fmt::format("bedrock event-stream: frame at offset {} decoded `bytes` is not UTF-8: {}", offset, *bad));
    }
    payloads.push_back(std::move(text));
    offset += total;
  }
  return payloads;
}

// An element without a string `id` gives nothing. A missing `created` leaves that field empty and
// does not reject the entry.
std::optional<ModelEntry> openai_model_entry(const Value& element, std::string_view provider) {
  const ValueMap* e = element.as_object();
  const Value* id = e ? e->get("id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ModelEntry entry{std::string(*id->as_str()), std::string(provider), std::nullopt};
  if (const Value* created = e->get("created")) entry.created = created->as_integer();
  return entry;
}

// Ollama entries are identified by `name` instead of `id`, and their creation time is left empty.
std::optional<ModelEntry> ollama_model_entry(const Value& element, std::string_view provider) {
  const ValueMap* e = element.as_object();
  const Value* name = e ? e->get("name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return ModelEntry{std::string(*name->as_str()), std::string(provider), std::nullopt};
}

}  // namespace rudivir::morvel
