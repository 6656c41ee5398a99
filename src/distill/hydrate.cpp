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

std::expected<std::vector<HydratedChunk>, DistillError> hydrate_now(ReadScope& scope,
                                                                    const std::vector<std::string>& chunk_ids,
                                                                    ClassificationLevel clearance) {
  std::vector<HydratedChunk> out;
  std::unordered_map<std::string, std::optional<IndexEntryView>> clusters;
  for (const auto& id : chunk_ids) {
    auto row = scope.store.read_with_tenant("Chunk", core::Value(std::string_view(id)), scope.tenant);
    if (!row) return std::unexpected(read_error(row.error()));
    if (!*row) continue;
    auto content = read_required_text(**row, "Chunk", "content");
    if (!content) return std::unexpected(DistillError::retrieval(std::move(content.error())));
    const ClassificationLevel sensitivity = internal::sensitivity_level(**row);
    auto index_key = read_required_text(**row, "Chunk", "index_key");
    if (!index_key) return std::unexpected(DistillError::retrieval(std::move(index_key.error())));
    // The chunk's own cluster decides, not every cluster that lists it; chunks of one
    // cluster share its row, read once per call.
    auto cached = clusters.find(*index_key);
    if (cached == clusters.end()) {
      auto entries = load_index_entries_now(scope.store, scope.tenant, {*index_key});
      if (!entries) return std::unexpected(std::move(entries.error()));
      std::optional<IndexEntryView> entry;
      if (!entries->empty()) entry = std::move(entries->front());
      cached = clusters.emplace(std::move(*index_key), std::move(entry)).first;
    }
    if (!cached->second) continue;
    const IndexEntryView& entry = *cached->second;
    if (clearance < std::max(entry.classification, sensitivity) || !internal::scope_permits(entry, scope.owning_level)) continue;
    out.push_back({id, std::move(*content)});
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<HydratedChunk>, DistillError>> hydrate_content(
    ReadScope scope, std::vector<std::string> chunk_ids) {
  if (utf8::is_blank(scope.tenant)) co_return std::unexpected(DistillError::tenant_scope_required());
  const ClassificationLevel clearance = caller_clearance_level();
  if (chunk_ids.empty()) co_return std::vector<HydratedChunk>{};
  auto pending = internal::on_blocking_pool(
      [scope = std::move(scope), chunk_ids = std::move(chunk_ids), clearance]() mutable {
        return hydrate_now(scope, chunk_ids, clearance);
      });
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(read_error(dz::async_wait_error(result.error())));
  co_return std::move(*result);
}

}  // namespace rudivir::distill
