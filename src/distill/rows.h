// The held write of one distillation (its LandingPlan) and the rows it becomes in the
// retrieval provenance tables, column by column: IndexEntry, Chunk, AccountabilityAnchor
// and Embedding. List and object columns are compact JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.h"
#include "distill/error.h"
#include "distill/outcome.h"
#include "distill/store_write_error.h"

namespace rudivir::distill {

struct IndexEntryWrite {
  std::string id;
  std::string description;
  std::vector<std::string> chunk_refs;
  std::vector<std::string> accountability_anchors;
  std::string distill_session;
  std::optional<std::string> framework_tag;
  std::string coverage_status;
  std::string classification;
  std::string owning_level;
  std::string cascade_scope;
  friend bool operator==(const IndexEntryWrite&, const IndexEntryWrite&) = default;
};

struct ChunkWrite {
  std::string id;
  std::string content;
  std::string source_id;
  std::string locator;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  std::string index_key;
  std::vector<std::string> accountability_anchors;
  std::string sensitivity;
  friend bool operator==(const ChunkWrite&, const ChunkWrite&) = default;
};

struct AnchorWrite {
  std::string id;      // the anchor text, also the row id
  std::string anchor;  // the same text
  std::vector<std::string> chunk_refs;
  AnchorOrigin origin = AnchorOrigin::Distilled;
  friend bool operator==(const AnchorWrite&, const AnchorWrite&) = default;
};

struct LandingPlan {
  std::string ingest_id;
  std::vector<IndexEntryWrite> index_entries;
  std::vector<ChunkWrite> chunks;
  std::vector<AnchorWrite> anchors;  // ascending anchor text
  std::optional<std::string> tenant;
  friend bool operator==(const LandingPlan&, const LandingPlan&) = default;
};

// "platform", "build", "use".
enum class OwningLevel : std::uint8_t { Platform, Build, Use };
std::string_view owning_level_text(OwningLevel level) noexcept;

// The distiller's settings every index entry carries.
struct IndexEntryOptions {
  std::string distill_session;
  std::optional<std::string> framework_tag;
};

// A JSON array of strings, as a text value.
std::expected<core::Value, StoreWriteError> json_string_list(const std::vector<std::string>& items);

std::expected<core::ValueMap, StoreWriteError> index_entry_row(const IndexEntryWrite& write);
std::expected<core::ValueMap, StoreWriteError> chunk_row(const ChunkWrite& write);
std::expected<core::ValueMap, StoreWriteError> anchor_row(const AnchorWrite& write);
// ("emb::<space>::<kind>::<target>", the row); a non-finite element refuses it.
std::expected<std::pair<std::string, core::ValueMap>, EmbedPersistError> embedding_row(std::string_view space,
                                                                                      std::string_view model,
                                                                                      const EmbeddingWrite& write);

// Where each chunk id sits in a plan's chunk list (a repeated id chains its positions),
// built once for all clusters of a plan.
struct ChunkIndex {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  explicit ChunkIndex(const std::vector<ChunkWrite>& chunks);
  std::unordered_map<std::string_view, std::size_t> first;
  std::vector<std::size_t> next;
};

// The index entry of one cluster: every chunk it names must be in `chunks`, and the
// anchors of those chunks (in plan order, each once) must not be empty.
std::expected<IndexEntryWrite, StoreWriteError> derive_index_entry(const ClusterDescription& cluster,
                                                                   const std::vector<ChunkWrite>& chunks,
                                                                   ClassificationLevel classification,
                                                                   std::string_view owning_level,
                                                                   std::string_view cascade_scope,
                                                                   const IndexEntryOptions& options);
std::expected<IndexEntryWrite, StoreWriteError> derive_index_entry(
    const ClusterDescription& cluster, const std::vector<ChunkWrite>& chunks, const ChunkIndex& index,
    ClassificationLevel classification, std::string_view owning_level, std::string_view cascade_scope,
    const IndexEntryOptions& options);

}  // namespace rudivir::distill
