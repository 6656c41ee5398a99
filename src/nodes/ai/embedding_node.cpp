/*
 * Turns one text or several into embedding vectors with a single POST to the provider that the
 * model name selects. execute goes through the gate, model, provider, key and texts in that order
 * and returns at the first that fails, so nothing is sent until all of them are settled. The reply
 * is read as a data array whose items each hold an embedding array, and the vectors come out in
 * the order of the reply.
 */
#include "nodes/ai/embedding_node.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/ai/chat_wire.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("text", Kind::String, "Single text to embed"),
          make_param("texts", core::ParamType::array_of(Kind::String), "Multiple texts to embed"),
          make_param("model", Kind::String, "Embedding model name (falls back to EMBEDDING_MODEL env var)"),
          ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("embedding", core::ParamType::array_of(Kind::Float), "Embedding vector for single text input"),
          make_param("embeddings", core::ParamType::array_of(Kind::Any), "Array of embedding vectors for batch input"),
          make_param("dimensions", Kind::Integer, "Dimensionality of the embeddings"),
          model_used_param(),
          make_param("usage", Kind::Object, "Token usage statistics")};
}

// texts wins over text as soon as it holds one string. Items of other kinds are dropped, so ["a",
// 3, "b"] gives two texts, and positions in the result count from those. An array without strings
// falls through to text, where an empty string counts as missing.
std::expected<std::vector<std::string>, NodeError> read_texts_input(const ValueMap& in) {
  std::vector<std::string> texts;
  if (const Value* list = typed(in, "texts", core::ValueKind::Array)) {
    for (const Value& item : list->array_unchecked()) {
      if (item.is_string()) texts.emplace_back(item.string_unchecked().view());
    }
    if (!texts.empty()) return texts;
  }
  if (const Value* text = typed(in, "text", core::ValueKind::String); text && !text->string_unchecked().view().empty()) {
    texts.emplace_back(text->string_unchecked().view());
    return texts;
  }
  return std::unexpected(NodeError::missing_input("text or texts"));
}

}  // namespace

core::NodeMetadata EmbeddingNode::metadata() {
  return library_metadata(kTypeName, "Text-to-vector embedding generation via LLM APIs", "ai",
                          registered_params(inputs()), registered_params(outputs()),
                          {"ai", "embedding", "vector", "nlp"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EmbeddingNode::create(ValueMap config) {
  auto ungoverned = read_ungoverned(config);
  if (!ungoverned) return std::unexpected(std::move(ungoverned.error()));
  // In milliseconds: one minute unless the config supplies an integer.
  std::uint64_t timeout_ms = 60000;
  if (const Value* v = typed(config, "timeout_ms", core::ValueKind::Integer)) {
    timeout_ms = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  auto client = build_guarded_http_client(timeout_ms);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<EmbeddingNode>(*ungoverned, std::move(*client), read_overrides());
}

EmbeddingNode::EmbeddingNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), ungoverned, std::move(client), std::move(overrides)) {}

std::expected<ValueMap, NodeError> EmbeddingNode::execute(const core::ExecutionContext&, ValueMap in) const {
  // Comes first so that a refused run looks up neither model nor key.
  if (auto gate = check_ai_governance_gate(kTypeName, ungoverned_); !gate) return std::unexpected(std::move(gate.error()));
  auto model = resolve_model(in, "EMBEDDING_MODEL");
  if (!model) return std::unexpected(std::move(model.error()));
  auto provider = detect_provider(*model);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto key = provider_api_key(*provider);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string base = provider_base_url(*provider, overrides_);
  auto texts = read_texts_input(in);
  if (!texts) return std::unexpected(std::move(texts.error()));

  ValueMap body;
  // A single text is sent as a bare string even when it came in through texts: {"a"} gives
  // "input":"a", while {"a", "b"} gives "input":["a","b"].
  if (texts->size() == 1) {
    body.insert("input", Value(texts->front()));
  } else {
    ValueArray list;
    list.reserve(texts->size());
    for (const std::string& t : *texts) list.push_back(Value(t));
    body.insert("input", Value(std::move(list)));
  }
  body.insert("model", Value(*model));
  // The URL stays empty only until the branch below sets it together with the key header that
  // belongs to it; both must be in place before fetch_json runs.
  http::Request request = http::Request::post("", core::to_json(body), "application/json");
  if (*provider == AiProvider::Google) {
    auto header = google_key_header_value(*key);
    if (!header) return std::unexpected(std::move(header.error()));
    request.url = google_model_url(base, *model, "embedContent");
    request.headers.push_back({"x-goog-api-key", std::move(*header)});
  } else {
    request.url = base + "/embeddings";
    request.headers.push_back({"authorization", "Bearer " + *key});
  }

  auto reply = fetch_json(client_, request, "embedding API");
  if (!reply) return std::unexpected(std::move(reply.error()));
  const Value* parsed = &reply->json;
  const Value* data = member(*parsed, "data");
  // The whole reply goes into the error text, which keeps visible whatever the provider answered
  // in place of the vectors.
  if (data == nullptr || !data->is_array()) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format("embedding response missing 'data' array: {}", core::to_json(*parsed))));
  }
  ValueArray vectors;
  vectors.reserve(data->array_unchecked().size());
  for (const Value& item : data->array_unchecked()) {
    const Value* embedding = member(item, "embedding");
    // One bad item fails the whole batch; skipping it would shift the later vectors against their
    // texts.
    if (embedding == nullptr || !embedding->is_array()) {
      return std::unexpected(NodeError::execution_failed("embedding response item missing 'embedding' array"));
    }
    ValueArray vector;
    vector.reserve(embedding->array_unchecked().size());
    // A component that JSON wrote as 1 parses as an integer and is widened to 1.0, which keeps the
    // vector all floats. Elements that are not numbers are not copied, and dimensions counts only
    // what was kept.
    for (const Value& x : embedding->array_unchecked()) {
      if (x.is_float()) vector.push_back(x);
      else if (x.is_integer()) vector.push_back(Value(static_cast<double>(x.integer_unchecked())));
    }
    vectors.push_back(Value(std::move(vector)));
  }
  // The counts stay at zero when the reply has no usage member.
  UsageCounts usage;
  if (const Value* u = member(*parsed, "usage")) usage = parse_openai_usage(*u);

  ValueMap out;
  // Measured on the first vector alone, and 0 when the data array is empty. This and the next
  // insert must stay ahead of the move of vectors into embeddings.
  out.insert("dimensions", Value(static_cast<std::int64_t>(
                               vectors.empty() ? 0 : vectors.front().array_unchecked().size())));
  // For a batch this is the first vector of the reply. With no vectors the key is left out instead
  // of holding an empty array.
  if (!vectors.empty()) out.insert("embedding", vectors.front());
  out.insert("embeddings", Value(std::move(vectors)));
  out.insert("model", Value(*model));
  out.insert("usage", usage_to_value(usage));
  return out;
}

}  // namespace rudivir::nodes::ai
