// Content hydration: the one road by which chunk content leaves the store, re-applying
// the retrieval gate to every requested id against the chunk's own cluster.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "distill/internal/blocking.h"
#include "distill/internal/gate.h"
#include "distill/read_back.h"
#include "distill/retrieve.h"
#include "dudirar_evuvozaz/async.h"
#include "utf8/utf8.h"

namespace rudivir::distill {
namespace dz = dudirar_evuvozaz;

namespace {

// What the gate and the answer need of a chunk row.
constexpr std::string_view kChunkColumns[] = {"id", "content", "sensitivity", "index_key"};

std::expected<std::vector<HydratedChunk>, DistillError> hydrate_now(ReadScope& scope,
                                                                    const std::vector<std::string>& chunk_ids,
                                                                    ClassificationLevel clearance) {
  // The chunks are read a batch of ids per statement and the clusters they name likewise;
  // the gate and every decoding check then run per requested id in request order, so the
  // first failing id still decides. Cells are read in place: only the content that
  // leaves is copied.
  auto chunks = read_rows_by_id_now(scope.store, "Chunk", scope.tenant, chunk_ids, kChunkColumns);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  std::vector<std::string> index_keys;
  index_keys.reserve(chunks->size());
  for (const auto& id : chunk_ids) {
    const core::ValueMap* chunk = chunks->find(id);
    if (!chunk) continue;
    if (auto key = text_view(*chunk, "index_key")) index_keys.emplace_back(*key);
  }
  auto entry_rows = read_rows_by_id_now(scope.store, "IndexEntry", scope.tenant, index_keys, kIndexEntryViewColumns);
  if (!entry_rows) return std::unexpected(std::move(entry_rows.error()));

  std::vector<HydratedChunk> out;
  out.reserve(chunk_ids.size());
  // The chunk's own cluster decides, not every cluster that lists it; each cluster's row
  // is decoded once per call (the keys view the rows read above).
  std::unordered_map<std::string_view, std::optional<IndexEntryView>> clusters;
  clusters.reserve(entry_rows->size());
  for (const auto& id : chunk_ids) {
    const core::ValueMap* chunk = chunks->find(id);
    if (!chunk) continue;
    auto content = required_text_view(*chunk, "Chunk", "content");
    if (!content) return std::unexpected(DistillError::retrieval(std::move(content.error())));
    const ClassificationLevel sensitivity = internal::sensitivity_level(*chunk);
    auto index_key = required_text_view(*chunk, "Chunk", "index_key");
    if (!index_key) return std::unexpected(DistillError::retrieval(std::move(index_key.error())));
    auto cached = clusters.find(*index_key);
    if (cached == clusters.end()) {
      std::optional<IndexEntryView> entry;
      if (const core::ValueMap* stored = entry_rows->find(*index_key)) {
        auto view = decode_index_entry_view(*stored, std::string(*index_key));
        if (!view) return std::unexpected(DistillError::retrieval(std::move(view.error())));
        entry = std::move(*view);
      }
      cached = clusters.emplace(*index_key, std::move(entry)).first;
    }
    if (!cached->second) continue;
    const IndexEntryView& entry = *cached->second;
    if (clearance < std::max(entry.classification, sensitivity) || !internal::scope_permits(entry, scope.owning_level)) continue;
    out.push_back({id, std::string(*content)});
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<HydratedChunk>, DistillError>> hydrate_content(
    ReadScope scope, std::vector<std::string> chunk_ids) {
  if (utf8::is_blank(scope.tenant)) co_return std::unexpected(DistillError::tenant_scope_required());
  const ClassificationLevel clearance = caller_clearance_level();
  if (chunk_ids.empty()) co_return std::vector<HydratedChunk>{};
  auto pending = internal::run_store_call(
      [scope = std::move(scope), chunk_ids = std::move(chunk_ids), clearance]() mutable {
        return hydrate_now(scope, chunk_ids, clearance);
      });
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(read_error(dz::async_wait_error(result.error())));
  co_return std::move(*result);
}

}  // namespace rudivir::distill
