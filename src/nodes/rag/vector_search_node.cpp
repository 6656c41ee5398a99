/*
 * Turns a query embedding into the closest stored entries of one collection. create() takes the
 * collection name and the hit limit from the configuration; execute() checks the input, searches
 * the process-wide store and wraps each hit as an object, keeping the store's best-first order.
 */
#include "nodes/rag/vector_search_node.h"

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

std::vector<core::ParamDef> inputs() {
  return {make_param("query_embedding", core::ParamType::array_of(Kind::Float), "Query embedding vector", true)};
}
std::vector<core::ParamDef> outputs() {
  return {make_param("results", core::ParamType::array_of(Kind::Object), "Matching entries with id, content, score, metadata")};
}

}  // namespace

core::NodeMetadata VectorSearchNode::metadata() {
  return library_metadata(kTypeName, "Search the vector store by embedding similarity", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "vector", "search", "similarity"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> VectorSearchNode::create(ValueMap config) {
  // Does not reject a bad configuration: a missing key or a value of the wrong kind gives
  // "default" or 5.
  return std::make_unique<VectorSearchNode>(config_text(config, "collection", "default"), config_size(config, "top_k", 5));
}

VectorSearchNode::VectorSearchNode(std::string collection, std::uint64_t top_k)
    : LibraryNode(inputs(), outputs()), collection_(std::move(collection)), top_k_(top_k) {}

std::expected<ValueMap, NodeError> VectorSearchNode::execute(const core::ExecutionContext&, ValueMap in) const {
  auto query = read_query_embedding(in);
  if (!query) return std::unexpected(std::move(query.error()));
  // An entry whose embedding length differs from the query's scores 0 but is still returned if
  // top_k leaves room. A collection without entries gives an empty list, not an error.
  const std::vector<RagSearchHit> hits = rag_store_search(collection_, *query, top_k_);
  core::ValueArray results;
  results.reserve(hits.size());
  for (const RagSearchHit& hit : hits) results.push_back(hit_value(hit));
  ValueMap out;
  out.insert("results", Value(std::move(results)));
  return out;
}

}  // namespace rudivir::nodes::rag
