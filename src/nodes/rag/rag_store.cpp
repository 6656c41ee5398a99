#include "nodes/rag/rag_store.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/sharded_map.h"

namespace rudivir::nodes::rag {

namespace {

// Entries in insertion order, with each id's position (ids are replaced in place) and each
// embedding's sum of squares, summed once at store time exactly as a search would.
struct Collection {
  std::vector<RagEntry> entries;
  std::vector<double> norms_sq;
  std::unordered_map<std::string, std::size_t> positions;
};

using Collections = core::ShardedMap<std::string, Collection>;

double sum_of_squares(const std::vector<double>& v) noexcept {
  double sum = 0.0;
  for (double x : v) {
    const double sq = x * x;
    sum += sq;
  }
  return sum;
}

// Scores in index order, each product rounded before its addition.
double cosine_with_norms(const std::vector<double>& a, double a_sq, const std::vector<double>& b,
                         double b_sq) noexcept {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double ab = a[i] * b[i];
    dot += ab;
  }
  if (a_sq == 0.0 || b_sq == 0.0) return 0.0;
  return dot / (std::sqrt(a_sq) * std::sqrt(b_sq));
}

Collections& store() {
  // Created on first use and kept for the life of the process.
  static Collections collections;
  return collections;
}

}  // namespace

void rag_store_append(std::string_view collection, std::vector<RagEntry> entries) {
  if (entries.empty()) return;
  std::vector<double> norms;
  norms.reserve(entries.size());
  for (const RagEntry& entry : entries) norms.push_back(sum_of_squares(entry.embedding));
  store().with_shard_exclusive(collection, [&](Collections::Map& map) {
    auto it = map.find(collection);
    if (it == map.end()) it = map.emplace(std::string(collection), Collection()).first;
    Collection& c = it->second;
    c.entries.reserve(c.entries.size() + entries.size());
    c.norms_sq.reserve(c.norms_sq.size() + entries.size());
    std::size_t n = c.entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string id = fmt::format("{}_{}", collection, n++);
      while (c.positions.contains(id)) id = fmt::format("{}_{}", collection, n++);
      entries[i].id = id;
      c.positions.emplace(std::move(id), c.entries.size());
      c.entries.push_back(std::move(entries[i]));
      c.norms_sq.push_back(norms[i]);
    }
  });
}

double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) noexcept {
  // This file is built without contraction into fused multiply-adds, so scores come out
  // the same on every machine.
  return cosine_with_norms(a, sum_of_squares(a), b, sum_of_squares(b));
}

std::vector<RagSearchHit> rag_store_search(std::string_view collection, const std::vector<double>& query,
                                           std::uint64_t top_k) {
  std::vector<RagSearchHit> hits;
  const double query_sq = sum_of_squares(query);
  store().find_shared(collection, [&](const std::string&, const Collection& c) {
    const std::vector<RagEntry>& entries = c.entries;
    std::vector<std::pair<double, std::size_t>> scored;
    scored.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      scored.emplace_back(cosine_with_norms(entries[i].embedding, c.norms_sq[i], query, query_sq), i);
    }
    // Highest score first, equal scores in collection order, NaN scores last: a strict
    // total order, so taking the first top_k by partial sort gives what a stable sort of
    // the whole list would.
    const auto before = [](const std::pair<double, std::size_t>& x, const std::pair<double, std::size_t>& y) {
      const bool x_nan = std::isnan(x.first);
      const bool y_nan = std::isnan(y.first);
      if (x_nan != y_nan) return y_nan;
      if (!x_nan && x.first != y.first) return x.first > y.first;
      return x.second < y.second;
    };
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scored.size()));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), before);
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
