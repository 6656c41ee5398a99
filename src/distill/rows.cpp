/*
 * Turns the parts of a planned write into store rows, with lists and the source reference stored
 * as JSON text. It also derives a cluster's index entry from the chunks the cluster names, finding
 * them by id through a ChunkIndex. The derived entry is the same plain struct that index_entry_row
 * takes. Derivation fails when a named chunk is not in the plan or when the named chunks carry no
 * anchor.
 */
#include "distill/rows.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/json.h"
#include "core/record.h"

namespace rudivir::distill {

std::string_view owning_level_text(OwningLevel level) noexcept {
  switch (level) {
    case OwningLevel::Platform: return "platform";
    case OwningLevel::Build: return "build";
    case OwningLevel::Use: return "use";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new level is not handled.
  return "build";
}

// Two items a and b give ["a","b"], and an empty list gives [], so the column holds a JSON array
// in either case.
std::expected<core::Value, StoreWriteError> json_string_list(const std::vector<std::string>& items) {
  // The JSON writer cannot fail on texts; the error stays in the signature for callers
  // that serialise other shapes.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    core::write_json_string(out, items[i]);
  }
  out += ']';
  return core::Value(std::string_view(out));
}

std::expected<core::ValueMap, StoreWriteError> index_entry_row(const IndexEntryWrite& write) {
  auto refs = json_string_list(write.chunk_refs);
  if (!refs) return std::unexpected(std::move(refs.error()));
  auto anchors = json_string_list(write.accountability_anchors);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  core::ValueMap row{{"id", core::Value(write.id)},
                     {"description", core::Value(write.description)},
                     {"chunk_refs", std::move(*refs)},
                     {"accountability_anchors", std::move(*anchors)},
                     {"coverage_status", core::Value(write.coverage_status)},
                     {"classification", core::Value(write.classification)},
                     {"owning_level", core::Value(write.owning_level)},
                     {"cascade_scope", core::Value(write.cascade_scope)},
                     {"distill_session", core::Value(write.distill_session)}};
  // Without a tag the column is left out of the row altogether; no empty text is stored in its
  // place.
  if (write.framework_tag) row.insert("framework_tag", core::Value(*write.framework_tag));
  return row;
}

std::expected<core::ValueMap, StoreWriteError> chunk_row(const ChunkWrite& write) {
  auto anchors = json_string_list(write.accountability_anchors);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  // Source id, locator and span share one JSON column, so they are read back together or not at
  // all.
  const SourceRef ref{write.source_id, write.locator, SourceSpan{write.span_start, write.span_end}};
  return core::ValueMap{{"id", core::Value(write.id)},
                        {"content", core::Value(write.content)},
                        {"source_ref", core::Value(core::record_to_json(ref))},
                        {"index_key", core::Value(write.index_key)},
                        {"accountability_anchors", std::move(*anchors)},
                        {"sensitivity", core::Value(write.sensitivity)}};
}

// Retrieval reads this row by the anchor text, so the id must be that text. It knows only the
// origins "hand-authored" and "distilled"; a row with another label cannot vouch for a chunk.
std::expected<core::ValueMap, StoreWriteError> anchor_row(const AnchorWrite& write) {
  auto refs = json_string_list(write.chunk_refs);
  if (!refs) return std::unexpected(std::move(refs.error()));
  return core::ValueMap{{"id", core::Value(write.id)},
                        {"anchor", core::Value(write.anchor)},
                        {"chunk_refs", std::move(*refs)},
                        {"origin", core::Value(origin_label(write.origin))}};
}

std::expected<std::pair<std::string, core::ValueMap>, EmbedPersistError> embedding_row(std::string_view space,
                                                                                      std::string_view model,
                                                                                      const EmbeddingWrite& write) {
  return dudirar_evuvozaz::embedding_record(space, model, write);
}

// For the ids a, b, a, a, first maps a to 0 and b to 1, and next becomes 2, kNone, 3, kNone, so a
// is followed through 0, 2, 3. The keys are views into the chunks' ids: the chunk list must
// outlive the index and stay unchanged.
ChunkIndex::ChunkIndex(const std::vector<ChunkWrite>& chunks) : next(chunks.size(), kNone) {
  first.reserve(chunks.size());
  // Holds the end of each chain, for repeated ids only, so that a further repeat is appended
  // without walking the chain.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto [it, fresh] = first.try_emplace(chunks[i].id, i);
    if (!fresh) {
      // A repeated id: chain it after the previous chunk of that id.
      auto tail = last.try_emplace(chunks[i].id, it->second).first;
      next[tail->second] = i;
      tail->second = i;
    }
  }
}

// The index must have been built from this same chunk list, since its positions are used on it
// directly.
std::expected<IndexEntryWrite, StoreWriteError> derive_index_entry(
    const ClusterDescription& cluster, const std::vector<ChunkWrite>& chunks, const ChunkIndex& index,
    ClassificationLevel classification, std::string_view owning_level, std::string_view cascade_scope,
    const IndexEntryOptions& options) {
  std::vector<std::size_t> named;
  named.reserve(cluster.chunk_refs.size());
  for (const auto& ref : cluster.chunk_refs) {
    const auto at = index.first.find(ref);
    if (at == index.first.end()) {
      // One unknown reference refuses the whole entry, so no entry is derived that points to a
      // chunk outside the plan.
      return std::unexpected(StoreWriteError::dangling_chunk_ref(cluster.cluster_id, ref));
    }
    // A reference stands for every chunk with that id, so the anchors of repeated chunks are
    // collected too.
    for (std::size_t i = at->second; i != ChunkIndex::kNone; i = index.next[i]) named.push_back(i);
  }
  // Anchors are collected in plan order of the chunks, whatever order the cluster names them.
  std::sort(named.begin(), named.end());
  // A cluster may name a chunk twice: positions 3, 0, 3 are sorted to 0, 3, 3 and reduced to 0, 3.
  // The sort has to come first, because unique drops only equal neighbours.
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<std::string> anchors;
  for (const std::size_t i : named) {
    for (const auto& anchor : chunks[i].accountability_anchors) {
      // The linear search keeps the anchors in the order they are first met, which a sorted set
      // would lose.
      if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end()) anchors.push_back(anchor);
    }
  }
  // A cluster that names no chunks ends here as well.
  if (anchors.empty()) return std::unexpected(StoreWriteError::cluster_without_anchor(cluster.cluster_id));
  IndexEntryWrite write;
  write.id = cluster.cluster_id;
  write.description = cluster.description;
  // The references are copied as the cluster gives them, with their order and repeats; only the
  // anchors are reordered and reduced.
  write.chunk_refs = cluster.chunk_refs;
  write.accountability_anchors = std::move(anchors);
  write.distill_session = options.distill_session;
  write.framework_tag = options.framework_tag;
  write.coverage_status = std::string(coverage_label(cluster.coverage_status));
  write.classification = std::string(level_text(classification));
  write.owning_level = std::string(owning_level);
  write.cascade_scope = std::string(cascade_scope);
  return write;
}

// Builds an index for this one call; for many clusters of a plan, build it once and use the other
// overload. The temporary index lives until that call returns.
std::expected<IndexEntryWrite, StoreWriteError> derive_index_entry(const ClusterDescription& cluster,
                                                                   const std::vector<ChunkWrite>& chunks,
                                                                   ClassificationLevel classification,
                                                                   std::string_view owning_level,
                                                                   std::string_view cascade_scope,
                                                                   const IndexEntryOptions& options) {
  return derive_index_entry(cluster, chunks, ChunkIndex(chunks), classification, owning_level, cascade_scope,
                            options);
}

}  // namespace rudivir::distill
