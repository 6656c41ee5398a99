/*
 * Scores vectors and keeps them in collections spread over a fixed set of locked shards. Each
 * operation hashes the collection name to its shard, takes that shard's lock, exclusive for
 * changes and shared for search, and works on one flat list of entries. Lookups by id and searches
 * scan that list, so their cost grows with the collection. Search and remove share one metadata
 * test, and the order of the list decides how equal scores are ranked.
 */
#include "nodes/data/vector_backend.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

namespace rudivir::nodes::data {

// Higher is better for every metric, so search can sort them all the same way. (1, 0) against (1,
// 1) gives a cosine of 1 / (1 * 1.414), about 0.707; (0, 0) against (3, 4) gives a Euclidean score
// of -5; (1, 2) against (3, 4) gives a dot product of 11.
float similarity(std::span<const float> s, std::span<const float> q, SimilarityMetric metric) noexcept {
  const bool applies = s.size() == q.size() && !s.empty();
  // Sums stay in 32 bits and add in index order, so scores do not depend on the build.
  switch (metric) {
    case SimilarityMetric::Cosine: {
      if (!applies) return 0;
      float dot = 0, ss = 0, qq = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        dot += s[i] * q[i];
        ss += s[i] * s[i];
        qq += q[i] * q[i];
      }
      // A zero-length vector has no direction; returning 0 avoids dividing 0 by 0, which would
      // give NaN.
      if (ss == 0 || qq == 0) return 0;
      return dot / (std::sqrt(ss) * std::sqrt(qq));
    }
    case SimilarityMetric::Euclidean: {
      if (!applies) return std::numeric_limits<float>::lowest();
      float sum = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const float d = s[i] - q[i];
        sum += d * d;
      }
      // 0 - x rather than -x: an identical vector scores 0, not -0.
      return 0.0f - std::sqrt(sum);
    }
    case SimilarityMetric::DotProduct: {
      if (!applies) return 0;
      float dot = 0;
      for (std::size_t i = 0; i < s.size(); ++i) dot += s[i] * q[i];
      return dot;
    }
  }
  return 0;
}

// An empty filter matches every entry: search then filters nothing, and remove clears the
// collection.
bool metadata_matches(const core::ValueMap& metadata, const core::ValueMap& filter) noexcept {
  for (const auto& [key, wanted] : filter) {
    const core::Value* have = metadata.get(key);
    if (!have || !(*have == wanted)) return false;
  }
  return true;
}

// Takes no lock itself; the caller must lock the shard's mutex before touching its collections.
// Different collections can land in one shard and then wait for each other.
InMemoryVectorBackend::Shard& InMemoryVectorBackend::shard_for(std::string_view collection) noexcept {
  return shards_[std::hash<std::string_view>{}(collection) % kShards];
}

// Replaces an entry whose id is already stored, in place, and appends the others. Ids repeated
// within one call are applied in order, so the last one stays, yet each is counted: entries a, a
// give count 2 and ids a, a with one stored entry. Empty input still creates the collection.
std::expected<UpsertResult, core::NodeError> InMemoryVectorBackend::upsert(std::string_view collection,
                                                                           std::vector<VectorEntry> entries) {
  UpsertResult result;
  result.count = entries.size();
  result.ids.reserve(entries.size());
  Shard& shard = shard_for(collection);
  std::unique_lock lock(shard.mutex);
  auto it = shard.collections.find(std::string(collection));
  if (it == shard.collections.end()) it = shard.collections.emplace(std::string(collection), std::vector<VectorEntry>{}).first;
  std::vector<VectorEntry>& stored = it->second;
  for (VectorEntry& entry : entries) {
    // The id is copied first because the entry is moved away below.
    result.ids.push_back(entry.id);
    auto same = std::find_if(stored.begin(), stored.end(), [&](const VectorEntry& e) { return e.id == entry.id; });
    if (same != stored.end()) *same = std::move(entry);
    else stored.push_back(std::move(entry));
  }
  return result;
}

// An unknown collection gives an empty result, not an error. Stored vectors whose length differs
// from the query's are not dropped; they compete with the score similarity gives them.
std::expected<std::vector<VectorSearchResult>, core::NodeError> InMemoryVectorBackend::search(
    std::string_view collection, std::span<const float> query, std::uint64_t top_k, SimilarityMetric metric,
    const core::ValueMap* filter) {
  std::vector<VectorSearchResult> results;
  Shard& shard = shard_for(collection);
  std::shared_lock lock(shard.mutex);
  const auto it = shard.collections.find(std::string(collection));
  if (it == shard.collections.end()) return results;
  // Score first, copy only the hits that are kept.
  struct Scored {
    // Points into the stored list, so it must not outlive the lock; the kept ids and metadata are
    // copied out before the function returns.
    const VectorEntry* entry;
    float score;
  };
  std::vector<Scored> scored;
  scored.reserve(it->second.size());
  for (const VectorEntry& e : it->second) {
    if (filter && !metadata_matches(e.metadata, *filter)) continue;
    scored.push_back({&e, similarity(e.vector, query, metric)});
  }
  // Highest first; a NaN score ranks below every number.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
  // The minimum is taken in 64 bits before narrowing, so a huge top_k simply means all hits.
  // Scores 0.2, NaN, 0.9 with top_k 2 return 0.9 and 0.2.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scored.size()));
  results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    results.push_back({scored[i].entry->id, scored[i].entry->metadata.clone(), scored[i].score});
  return results;
}

// An entry goes if it is named in `ids` or matches `filter`; it need not do both. With a, b, c
// stored, ids {b} and a filter matching c, two are removed. Null for both removes nothing, and the
// remaining entries keep their order.
std::expected<std::uint64_t, core::NodeError> InMemoryVectorBackend::remove(std::string_view collection,
                                                                            const std::vector<std::string>* ids,
                                                                            const core::ValueMap* filter) {
  Shard& shard = shard_for(collection);
  std::unique_lock lock(shard.mutex);
  const auto it = shard.collections.find(std::string(collection));
  if (it == shard.collections.end()) return 0;
  std::vector<VectorEntry>& stored = it->second;
  const auto gone = std::remove_if(stored.begin(), stored.end(), [&](const VectorEntry& e) {
    return (ids && std::find(ids->begin(), ids->end(), e.id) != ids->end()) ||
           (filter && metadata_matches(e.metadata, *filter));
  });
  // Counted before erase, which invalidates both iterators.
  const auto removed = static_cast<std::uint64_t>(stored.end() - gone);
  stored.erase(gone, stored.end());
  return removed;
}

}  // namespace rudivir::nodes::data
