/*
 * Pairs each chunk with the embedding at the same index and appends the pairs to a named
 * collection of the retrieval store. The collection name is fixed at creation, while chunks,
 * embeddings and metadata arrive with each run. Entries are first built in a local vector and
 * handed over in a single call, which is the only point where execute touches shared data.
 */
#include "nodes/rag/embedding_store_node.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/data/params.h"
#include "nodes/rag/rag_store.h"

namespace rudivir::nodes::rag {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("chunks", core::ParamType::array_of(Kind::String), "Text chunks to store", true),
          make_param("embeddings", core::ParamType::array_of(core::ParamType::array_of(Kind::Float)),
                     "Embedding vectors per chunk", true),
          make_param("metadata", Kind::Object, "Metadata to attach to entries")};
}
std::vector<core::ParamDef> outputs() {
  return {make_param("stored_count", Kind::Integer, "Number of entries stored"),
          make_param("collection", Kind::String, "Name of the collection stored into")};
}

}  // namespace

core::NodeMetadata EmbeddingStoreNode::metadata() {
  return library_metadata(kTypeName, "Store text chunks with embeddings in the vector store", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "embedding", "vector", "store"});
}

// Nodes created without a collection setting all write to the collection named "default".
std::expected<std::unique_ptr<core::Node>, NodeError> EmbeddingStoreNode::create(ValueMap config) {
  return std::make_unique<EmbeddingStoreNode>(config_text(config, "collection", "default"));
}

EmbeddingStoreNode::EmbeddingStoreNode(std::string collection)
    : LibraryNode(inputs(), outputs()), collection_(std::move(collection)) {}

std::expected<ValueMap, NodeError> EmbeddingStoreNode::execute(const core::ExecutionContext&, ValueMap in) const {
  const Value* chunks = in.get("chunks");
  if (chunks == nullptr || !chunks->is_array()) return std::unexpected(NodeError::missing_input("chunks"));
  const Value* embeddings = in.get("embeddings");
  if (embeddings == nullptr || !embeddings->is_array()) return std::unexpected(NodeError::missing_input("embeddings"));
  const core::ValueArray& texts = chunks->array_unchecked();
  const core::ValueArray& vectors = embeddings->array_unchecked();
  // The arrays are matched by index, so unequal lengths would leave a chunk without a vector or a
  // vector without a chunk. The loop below also relies on this check when it indexes vectors by
  // the size of texts. Two empty arrays pass and give a stored_count of 0.
  if (texts.size() != vectors.size()) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("chunks length ({}) does not match embeddings length ({})", texts.size(), vectors.size())));
  }
  const Value* metadata = in.get("metadata");
  // Metadata is optional, and a value that is not an object is treated as absent. The same map is
  // copied into every entry, so it describes the batch and not a single chunk.
  const ValueMap entry_metadata = metadata && metadata->is_object() ? metadata->object_unchecked() : ValueMap();
  // Every entry is checked before any is stored: a bad chunk stores nothing.
  std::vector<RagEntry> entries;
  entries.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].is_string()) {
      return std::unexpected(NodeError::execution_failed(fmt::format("chunk at index {} is not a string", i)));
    }
    if (!vectors[i].is_array()) {
      return std::unexpected(NodeError::execution_failed(fmt::format("embedding at index {} is not an array", i)));
    }
    const core::ValueArray& components = vectors[i].array_unchecked();
    std::vector<double> embedding;
    embedding.reserve(components.size());
    for (std::size_t j = 0; j < components.size(); ++j) {
      // Only the Float kind passes; an Integer is not converted, so [1, 0.5] with an Integer 1 is
      // refused at component 0.
      if (!components[j].is_float()) {
        return std::unexpected(NodeError::execution_failed(fmt::format("embedding[{}][{}] is not a float", i, j)));
      }
      embedding.push_back(components[j].float_unchecked());
    }
    // The vector is moved because it is rebuilt for each chunk, while the text is copied out of
    // the input value and so outlives it.
    entries.push_back(
        RagEntry{std::string(), std::move(embedding), std::string(texts[i].string_unchecked().view()), entry_metadata});
  }
  // The entries are moved away here, so the count below is taken from texts, which still has its
  // original size.
  rag_store_append(collection_, std::move(entries));
  ValueMap out;
  out.insert("stored_count", Value(static_cast<std::int64_t>(texts.size())));
  out.insert("collection", Value(collection_));
  return out;
}

}  // namespace rudivir::nodes::rag
