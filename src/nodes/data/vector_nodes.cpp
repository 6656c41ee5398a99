/*
 * Adapts a vector store to three nodes that insert, search and delete. Each execute turns loosely
 * typed input values into the store's own types, makes one call on the backend and packs the
 * answer into an output map; store errors are passed on unchanged. The collection name is fixed
 * when a node is created, and nodes see each other's vectors only when they share both the backend
 * and that name. Registration hands the same backend to all three kinds.
 */
#include "nodes/data/vector_nodes.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/unicode_case.h"
#include "nodes/data/params.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;
using Result = std::expected<ValueMap, NodeError>;

// Applies when top_k is absent or not an integer. The parameter description in query_inputs
// repeats the number, so change both together.
constexpr std::uint64_t kDefaultTopK = 10;

std::vector<core::ParamDef> upsert_inputs() {
  return {make_param("vectors", core::ParamType::array_of(Kind::Object),
                     "Array of objects with id, embedding, and metadata fields", true)};
}
std::vector<core::ParamDef> upsert_outputs() {
  return {make_param("upserted_count", Kind::Integer, "Number of vectors upserted"),
          make_param("ids", core::ParamType::array_of(Kind::String), "IDs of the upserted vectors")};
}
std::vector<core::ParamDef> query_inputs() {
  return {make_param("query_vector", core::ParamType::array_of(Kind::Float), "Query embedding vector", true),
          make_param("top_k", Kind::Integer, "Maximum number of results (default 10)"),
          make_param("filter", Kind::Object, "Metadata field matches to filter candidates")};
}
std::vector<core::ParamDef> query_outputs() {
  return {make_param("results", core::ParamType::array_of(Kind::Object), "Matching entries with id, score, and metadata")};
}
// Neither input is marked as needed on its own; execute demands at least one of them.
std::vector<core::ParamDef> delete_inputs() {
  return {make_param("ids", core::ParamType::array_of(Kind::String), "IDs of vectors to delete"),
          make_param("filter", Kind::Object, "Metadata field matches to select vectors for deletion")};
}
std::vector<core::ParamDef> delete_outputs() {
  return {make_param("deleted_count", Kind::Integer, "Number of vectors deleted")};
}

// Nodes configured without a collection name all meet in the collection called "default".
std::string collection_of(const ValueMap& config) { return text_of(config.get("collection")).value_or("default"); }

// Integers and floats become the nearest 32-bit float; `name` names a refused component.
std::expected<std::vector<float>, NodeError> to_floats(const core::ValueArray& items, std::string_view name) {
  // Stops at the first component that is not a number and names it by index, for instance
  // query_vector[2]; no partial vector is returned.
  std::vector<float> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& v = items[i];
    if (v.is_integer()) out.push_back(static_cast<float>(v.integer_unchecked()));
    else if (v.is_float()) out.push_back(static_cast<float>(v.float_unchecked()));
    else return std::unexpected(NodeError::invalid_input(fmt::format("{}[{}]", name, i), "float", v.debug()));
  }
  return out;
}

// A filter that is not an object is treated as absent. A query then runs unfiltered, while a
// delete must have ids to go on. The pointer refers into `inputs` and is valid only as long as
// that map.
const ValueMap* filter_of(const ValueMap& inputs) {
  const Value* f = inputs.get("filter");
  return f ? f->as_object() : nullptr;
}

}  // namespace

// VectorUpsertNode

core::NodeMetadata VectorUpsertNode::metadata() {
  return library_metadata("VectorUpsertNode", "Insert or update vectors with metadata in a collection", "vector",
                          without_descriptions(upsert_inputs()), without_descriptions(upsert_outputs()),
                          {"vector", "database", "upsert", "embedding"});
}

// A dimension that is not an integer is ignored, which turns the length check off. The backend
// must not be null, since execute calls through it; the same holds for the other two nodes.
std::expected<std::unique_ptr<core::Node>, NodeError> VectorUpsertNode::create(ValueMap config,
                                                                               std::shared_ptr<VectorBackend> backend) {
  std::optional<std::int64_t> dimension;
  if (const Value* d = config.get("dimension"); d && d->is_integer()) dimension = d->integer_unchecked();
  return std::make_unique<VectorUpsertNode>(collection_of(config), dimension, std::move(backend));
}

VectorUpsertNode::VectorUpsertNode(std::string collection, std::optional<std::int64_t> dimension,
                                   std::shared_ptr<VectorBackend> backend)
    : LibraryNode(upsert_inputs(), upsert_outputs()),
      collection_(std::move(collection)),
      dimension_(dimension),
      backend_(std::move(backend)) {}

// Builds the complete list of entries first, then hands it over in one call. An empty array is
// valid and reaches the backend as an empty batch.
Result VectorUpsertNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const Value* vectors = inputs.get("vectors");
  if (!vectors || !vectors->is_array()) return std::unexpected(NodeError::missing_input("vectors"));
  const core::ValueArray& items = vectors->array_unchecked();
  // Everything is checked before the store is touched: a bad element stores nothing.
  std::vector<VectorEntry> entries;
  entries.reserve(items.size());
  for (const Value& item : items) {
    const ValueMap* obj = item.as_object();
    if (!obj) return std::unexpected(NodeError::invalid_input("vectors[]", "object", item.debug()));
    auto id = text_of(obj->get("id"));
    if (!id) return std::unexpected(NodeError::invalid_input("vectors[].id", "string", "missing or non-string"));
    const Value* embedding = obj->get("embedding");
    if (!embedding || !embedding->is_array())
      return std::unexpected(NodeError::invalid_input("vectors[].embedding", "array of floats", "missing or non-array"));
    auto vector = to_floats(embedding->array_unchecked(), "vectors[].embedding");
    if (!vector) return std::unexpected(std::move(vector.error()));
    // Checked only when a dimension is configured; otherwise vectors of different lengths can end
    // up in one collection. With dimension 3, an embedding of 2 numbers is refused, and the error
    // states both lengths.
    if (dimension_ && static_cast<std::int64_t>(vector->size()) != *dimension_)
      return std::unexpected(NodeError::invalid_input("vectors[].embedding", fmt::format("dimension {}", *dimension_),
                                                      fmt::format("dimension {}", vector->size())));
    // Metadata is optional: if absent or not an object, the entry is stored with an empty map. It
    // is cloned because `obj` is only a read-only view into the input.
    ValueMap metadata;
    if (const Value* m = obj->get("metadata"); m && m->is_object()) metadata = m->object_unchecked().clone();
    entries.push_back({std::move(*id), std::move(*vector), std::move(metadata)});
  }
  // `entries` is given away here, so the output is built from the ids and count the store reports.
  auto done = backend_->upsert(collection_, std::move(entries));
  if (!done) return std::unexpected(std::move(done.error()));
  core::ValueArray ids;
  ids.reserve(done->ids.size());
  for (std::string& id : done->ids) ids.emplace_back(std::move(id));
  ValueMap out;
  out.insert("upserted_count", Value(static_cast<std::int64_t>(done->count)));
  out.insert("ids", Value(std::move(ids)));
  return out;
}

// VectorQueryNode

core::NodeMetadata VectorQueryNode::metadata() {
  return library_metadata("VectorQueryNode", "Similarity search with optional metadata filters", "vector",
                          without_descriptions(query_inputs()), without_descriptions(query_outputs()),
                          {"vector", "database", "search", "similarity", "query"});
}

// The metric is settled once, at creation, and an unknown name fails there instead of on the first
// query. Without a metric text, cosine is used.
std::expected<std::unique_ptr<core::Node>, NodeError> VectorQueryNode::create(ValueMap config,
                                                                              std::shared_ptr<VectorBackend> backend) {
  SimilarityMetric metric = SimilarityMetric::Cosine;
  if (auto text = text_of(config.get("metric"))) {
    auto lowered = core::unicode_to_lower(*text);
    // Names match regardless of case, so "Cosine" and "DOT_PRODUCT" work. If lowering fails, the
    // text is compared as it was given.
    const std::string name = lowered ? std::move(*lowered) : std::move(*text);
    if (name == "cosine") metric = SimilarityMetric::Cosine;
    else if (name == "euclidean") metric = SimilarityMetric::Euclidean;
    else if (name == "dotproduct" || name == "dot_product") metric = SimilarityMetric::DotProduct;
    else return std::unexpected(NodeError::invalid_input("metric", "cosine, euclidean, or dot_product", name));
  }
  return std::make_unique<VectorQueryNode>(collection_of(config), metric, std::move(backend));
}

VectorQueryNode::VectorQueryNode(std::string collection, SimilarityMetric metric,
                                 std::shared_ptr<VectorBackend> backend)
    : LibraryNode(query_inputs(), query_outputs()),
      collection_(std::move(collection)),
      metric_(metric),
      backend_(std::move(backend)) {}

// Finding nothing is a success with an empty results array. The query's length is not checked
// here; the backend receives it as it is.
Result VectorQueryNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const Value* query = inputs.get("query_vector");
  if (!query || !query->is_array()) return std::unexpected(NodeError::missing_input("query_vector"));
  auto vector = to_floats(query->array_unchecked(), "query_vector");
  if (!vector) return std::unexpected(std::move(vector.error()));
  // An explicit 0 is kept and asks for no results.
  std::uint64_t top_k = kDefaultTopK;
  // A negative count reads as a huge size, that is no limit.
  if (const Value* k = inputs.get("top_k"); k && k->is_integer()) top_k = static_cast<std::uint64_t>(k->integer_unchecked());
  // `vector` and the filter are lent to the store, and both stay alive in this function until the
  // call returns.
  auto found = backend_->search(collection_, *vector, top_k, metric_, filter_of(inputs));
  if (!found) return std::unexpected(std::move(found.error()));
  core::ValueArray results;
  results.reserve(found->size());
  // The hits are owned by this function, so their ids and metadata are moved out rather than
  // copied; the order from the store is kept.
  for (VectorSearchResult& r : *found) {
    ValueMap hit;
    hit.insert("id", Value(std::move(r.id)));
    // Widening to double is exact but exposes the 32-bit rounding: a score of 0.1f becomes about
    // 0.1000000015.
    hit.insert("score", Value(static_cast<double>(r.score)));
    hit.insert("metadata", Value(std::move(r.metadata)));
    results.emplace_back(std::move(hit));
  }
  ValueMap out;
  out.insert("results", Value(std::move(results)));
  return out;
}

// VectorDeleteNode

core::NodeMetadata VectorDeleteNode::metadata() {
  return library_metadata("VectorDeleteNode", "Delete vectors by ID or metadata filter from a collection", "vector",
                          without_descriptions(delete_inputs()), without_descriptions(delete_outputs()),
                          {"vector", "database", "delete"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> VectorDeleteNode::create(ValueMap config,
                                                                               std::shared_ptr<VectorBackend> backend) {
  return std::make_unique<VectorDeleteNode>(collection_of(config), std::move(backend));
}

VectorDeleteNode::VectorDeleteNode(std::string collection, std::shared_ptr<VectorBackend> backend)
    : LibraryNode(delete_inputs(), delete_outputs()), collection_(std::move(collection)), backend_(std::move(backend)) {}

Result VectorDeleteNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  // The optional keeps "no ids given" apart from "an empty list given". An empty array counts as
  // given, so without a filter the call succeeds and names nothing to delete.
  std::optional<std::vector<std::string>> ids;
  if (const Value* list = inputs.get("ids"); list && list->is_array()) {
    ids.emplace();
    // Elements that are not strings are skipped without an error: ["a", 5] asks for "a" alone.
    for (const Value& v : list->array_unchecked())
      if (auto s = v.as_str()) ids->emplace_back(*s);
  }
  const ValueMap* filter = filter_of(inputs);
  // Refused here because two null selectors would choose nothing; an ids input that is not an
  // array counts as not given.
  if (!ids && !filter) return std::unexpected(NodeError::missing_input("ids or filter"));
  // With both selectors present, the in-memory store deletes entries matched by either one, so
  // adding a filter widens the deletion rather than narrowing it.
  auto removed = backend_->remove(collection_, ids ? &*ids : nullptr, filter);
  if (!removed) return std::unexpected(std::move(removed.error()));
  ValueMap out;
  out.insert("deleted_count", Value(static_cast<std::int64_t>(*removed)));
  return out;
}

// Takes the backend from the caller, so a different store can be used; pass the same pointer to
// all three functions if the nodes are to work on the same data.
void register_vector_upsert_node(core::NodeRegistry& registry, const std::shared_ptr<VectorBackend>& backend) {
  register_backend_node<VectorUpsertNode>(registry, backend);
}
void register_vector_query_node(core::NodeRegistry& registry, const std::shared_ptr<VectorBackend>& backend) {
  register_backend_node<VectorQueryNode>(registry, backend);
}
void register_vector_delete_node(core::NodeRegistry& registry, const std::shared_ptr<VectorBackend>& backend) {
  register_backend_node<VectorDeleteNode>(registry, backend);
}

// Each call creates a new, empty in-memory store shared by the three node kinds it registers. Two
// registries set up by separate calls therefore do not see each other's vectors.
void register_vector_nodes(core::NodeRegistry& registry) {
  auto backend = std::shared_ptr<VectorBackend>(std::make_shared<InMemoryVectorBackend>());
  register_vector_upsert_node(registry, backend);
  register_vector_query_node(registry, backend);
  register_vector_delete_node(registry, backend);
}

}  // namespace rudivir::nodes::data
