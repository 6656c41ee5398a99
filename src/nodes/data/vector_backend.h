// Named in-process collections of 32-bit vectors with metadata, searched by a full scan.
// Nothing is written to disk; a collection, once created, stays (possibly empty).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::data {

struct VectorEntry {
  std::string id;
  std::vector<float> vector;
  core::ValueMap metadata;
};

struct VectorSearchResult {
  std::string id;
  core::ValueMap metadata;
  float score = 0;
};

enum class SimilarityMetric : std::uint8_t { Cosine, Euclidean, DotProduct };

struct UpsertResult {
  std::vector<std::string> ids;
  std::size_t count = 0;
};

// The score of a stored vector against a query; vectors of different lengths, or both
// empty, get the measure's "does not apply" score (0, or the lowest finite float for
// the negated Euclidean distance).
float similarity(std::span<const float> stored, std::span<const float> query, SimilarityMetric metric) noexcept;

// Every key of the filter is present in the metadata with an equal value.
bool metadata_matches(const core::ValueMap& metadata, const core::ValueMap& filter) noexcept;

// What the vector nodes need from a store, so another store can sit behind them.
class VectorBackend {
 public:
  virtual ~VectorBackend() = default;
  virtual std::expected<UpsertResult, core::NodeError> upsert(std::string_view collection,
                                                              std::vector<VectorEntry> entries) = 0;
  virtual std::expected<std::vector<VectorSearchResult>, core::NodeError> search(
      std::string_view collection, std::span<const float> query, std::uint64_t top_k, SimilarityMetric metric,
      const core::ValueMap* filter) = 0;
  virtual std::expected<std::uint64_t, core::NodeError> remove(std::string_view collection,
                                                               const std::vector<std::string>* ids,
                                                               const core::ValueMap* filter) = 0;
};

// Each operation runs wholly under its collection's shard lock (shared for search), so
// an upsert or delete is atomic with respect to everything else on that collection.
class InMemoryVectorBackend final : public VectorBackend {
 public:
  std::expected<UpsertResult, core::NodeError> upsert(std::string_view collection,
                                                      std::vector<VectorEntry> entries) override;
  std::expected<std::vector<VectorSearchResult>, core::NodeError> search(std::string_view collection,
                                                                         std::span<const float> query,
                                                                         std::uint64_t top_k, SimilarityMetric metric,
                                                                         const core::ValueMap* filter) override;
  std::expected<std::uint64_t, core::NodeError> remove(std::string_view collection,
                                                       const std::vector<std::string>* ids,
                                                       const core::ValueMap* filter) override;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::vector<VectorEntry>> collections;
  };
  Shard& shard_for(std::string_view collection) noexcept;

  std::array<Shard, kShards> shards_;
};

}  // namespace rudivir::nodes::data
