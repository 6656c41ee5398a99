#include "nodes/rag/rag_store.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/sharded_map.h"

namespace rudivir::nodes::rag {

namespace {

using Collections = core::ShardedMap<std::string, std::vector<RagEntry>>;

Collections& store() {
  // Created on first use and kept for the life of the process.
  static Collections collections;
  return collections;
}

}  // namespace

void rag_store_put(std::string_view collection, RagEntry entry) {
  store().with_shard_exclusive(collection, [&](Collections::Map& map) {
    auto it = map.find(collection);
    if (it == map.end()) it = map.emplace(std::string(collection), std::vector<RagEntry>()).first;
    std::vector<RagEntry>& entries = it->second;
    for (RagEntry& existing : entries) {
      if (existing.id == entry.id) {
        existing = std::move(entry);
        return;
      }
    }
    entries.push_back(std::move(entry));
  });
}

double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) noexcept {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each product is rounded before the addition (this file is built without
    // contraction), so scores are the same on every machine.
    const double ab = a[i] * b[i];
    const double aa = a[i] * a[i];
    const double bb = b[i] * b[i];
    dot += ab;
    norm_a += aa;
    norm_b += bb;
  }
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

std::vector<RagSearchHit> rag_store_search(std::string_view collection, const std::vector<double>& query,
                                           std::uint64_t top_k) {
  std::vector<RagSearchHit> hits;
  store().find_shared(collection, [&](const std::string&, const std::vector<RagEntry>& entries) {
    std::vector<std::pair<double, std::size_t>> scored;
    scored.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) scored.emplace_back(cosine_similarity(entries[i].embedding, query), i);
    // NaN scores sort after every number, in collection order: a total order, so the
    // stable sort stays well defined.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
      const bool x_nan = std::isnan(x.first);
      const bool y_nan = std::isnan(y.first);
      if (x_nan || y_nan) return !x_nan && y_nan;
      return x.first > y.first;
    });
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scored.size()));
    hits.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) {
      const RagEntry& e = entries[scored[k].second];
      hits.push_back(RagSearchHit{e.id, e.content, scored[k].first, e.metadata});
    }
  });
  return hits;
}

std::uint64_t config_size(const core::ValueMap& config, std::string_view key, std::uint64_t fallback) {
  const core::Value* v = config.get(key);
  return v != nullptr && v->is_integer() ? static_cast<std::uint64_t>(v->integer_unchecked()) : fallback;
}

std::string config_text(const core::ValueMap& config, std::string_view key, std::string_view fallback) {
  const core::Value* v = config.get(key);
  return std::string(v != nullptr && v->is_string() ? v->string_unchecked().view() : fallback);
}

std::expected<std::vector<double>, core::NodeError> read_query_embedding(const core::ValueMap& inputs) {
  const core::Value* v = inputs.get("query_embedding");
  if (v == nullptr || !v->is_array()) return std::unexpected(core::NodeError::missing_input("query_embedding"));
  std::vector<double> out;
  out.reserve(v->array_unchecked().size());
  for (std::size_t i = 0; i < v->array_unchecked().size(); ++i) {
    const core::Value& x = v->array_unchecked()[i];
    if (!x.is_float()) {
      return std::unexpected(core::NodeError::execution_failed(fmt::format("query_embedding[{}] is not a float", i)));
    }
    out.push_back(x.float_unchecked());
  }
  return out;
}

core::Value hit_value(const RagSearchHit& hit) {
  return core::Value(core::ValueMap{{"content", core::Value(hit.content)},
                                    {"id", core::Value(hit.id)},
                                    {"metadata", core::Value(hit.metadata)},
                                    {"score", core::Value(hit.score)}});
}

}  // namespace rudivir::nodes::rag
