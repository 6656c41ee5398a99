/*
 * Searches a collection with a query embedding and joins the hits into a context string headed by
 * the query text. The embedding must be supplied by the caller, since the query text is only
 * quoted in the header and plays no part in the search. Hits are used in the order the store
 * returns them, and the sources output lists just those whose text went into the context.
 */
#include "nodes/rag/rag_pipeline_node.h"

#include <utility>
#include <vector>

#include "nodes/data/params.h"
#include "nodes/rag/rag_store.h"

namespace rudivir::nodes::rag {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

constexpr std::string_view kSeparator = "\n\n---\n\n";

std::vector<core::ParamDef> inputs() {
  return {make_param("query", Kind::String, "User query", true),
          make_param("query_embedding", core::ParamType::array_of(Kind::Float), "Query embedding vector", true)};
}
std::vector<core::ParamDef> outputs() {
  return {make_param("context", Kind::String, "Assembled context for LLM prompt"),
          make_param("sources", core::ParamType::array_of(Kind::Object), "Source entries with content and score"),
          make_param("source_count", Kind::Integer, "Number of sources used")};
}

}  // namespace

core::NodeMetadata RAGPipelineNode::metadata() {
  return library_metadata(kTypeName, "Complete RAG pipeline: search + assemble context", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "pipeline", "retrieval", "context"});
}

// Two separate limits are set here: top_k is passed to the search, while max_context_tokens can
// cut the returned hits further during assembly.
std::expected<std::unique_ptr<core::Node>, NodeError> RAGPipelineNode::create(ValueMap config) {
  return std::make_unique<RAGPipelineNode>(config_text(config, "collection", "default"), config_size(config, "top_k", 5),
                                           config_size(config, "max_context_tokens", 4000));
}

RAGPipelineNode::RAGPipelineNode(std::string collection, std::uint64_t top_k, std::uint64_t max_context_tokens)
    : LibraryNode(inputs(), outputs()),
      collection_(std::move(collection)),
      top_k_(top_k),
      max_context_tokens_(max_context_tokens) {}

std::expected<ValueMap, NodeError> RAGPipelineNode::execute(const core::ExecutionContext&, ValueMap in) const {
  const Value* query = in.get("query");
  if (query == nullptr || !query->is_string()) return std::unexpected(NodeError::missing_input("query"));
  auto embedding = read_query_embedding(in);
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  const std::vector<RagSearchHit> hits = rag_store_search(collection_, *embedding, top_k_);
  // The header is written even when the search finds nothing; the context is then the query and a
  // trailing separator, with a source_count of 0.
  std::string context = "Query: ";
  context += query->string_unchecked().view();
  context += kSeparator;
  core::ValueArray sources;
  for (const RagSearchHit& hit : hits) {
    // The first hit is added without a budget test or another separator, because the header
    // already ends with one. It is therefore kept whole however long it is.
    if (!sources.empty()) {
      // Four bytes count as one token, rounded down. With a limit of 10, a context of 30 bytes,
      // the 7-byte separator and a 6-byte hit make 43, which gives 10 and fits; a 7-byte hit makes
      // 44, which gives 11 and stops the loop.
      if ((context.size() + kSeparator.size() + hit.content.size()) / 4 > max_context_tokens_) break;
      context += kSeparator;
    }
    context += hit.content;
    // Text and source are added together, so source_count matches the number of hits in the
    // context.
    sources.push_back(hit_value(hit));
  }
  ValueMap out;
  out.insert("context", Value(std::move(context)));
  // The count is read before the next line moves the sources away.
  out.insert("source_count", Value(static_cast<std::int64_t>(sources.size())));
  out.insert("sources", Value(std::move(sources)));
  return out;
}

}  // namespace rudivir::nodes::rag
