/*
 * Answers a query vector in two stages: stored cluster descriptions are ranked against it first,
 * then the chunks of the winning clusters by their own vectors. The coroutine at the end checks
 * the tenant, takes the caller's clearance and hands both, with the query, to one store call that
 * does the blocking reads. Inside it, data passes from description rows to cluster keys, index
 * entries, a table per chunk, chunk vectors and finally the gated candidates. A chunk without a
 * row, a vector or permission is skipped, while a failed read, an undecodable row or an unresolved
 * anchor ends the call with an error.
 */
#include "distill/retrieve.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "distill/internal/blocking.h"
#include "distill/internal/gate.h"
#include "distill/read_back.h"
#include "dudirar_evuvozaz/async.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/provenance/edges.h"
#include "dudirar_evuvozaz/provenance/ranking.h"
#include "utf8/utf8.h"

namespace rudivir::distill {
namespace dz = dudirar_evuvozaz;
using internal::scope_permits;
using internal::sensitivity_level;

// Ranks from TopSecret up are clamped before the cast, because the framework's top rank has no
// level of its own here. The cast and the later comparisons need ClassificationLevel to be
// numbered from least to most strict.
ClassificationLevel caller_clearance_level() noexcept {
  const auto level = dz::current_caller_clearance();
  if (!level) return ClassificationLevel::Public;
  const auto rank = static_cast<std::uint8_t>(*level);
  return rank >= static_cast<std::uint8_t>(ClassificationLevel::TopSecret) ? ClassificationLevel::TopSecret
                                                                           : static_cast<ClassificationLevel>(rank);
}

namespace {

// Below this many description rows a space is decoded on the calling thread.
constexpr std::size_t kParallelDecodeRows = 512;

// What the listing clusters together say about one chunk. The defaults deny: not permitted, and
// classified at the strictest level.
struct ChunkClusterInfo {
  const std::string* description = nullptr;  // owned by the loaded entries
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  bool permitted = false;
  ClassificationLevel classification = ClassificationLevel::TopSecret;
};

// Travels with a chunk's vector through the fine ranking, so the result is built without reading
// the store again.
struct CandidatePayload {
  std::string chunk_id;
  AnchorRef anchor;
  std::string description;
  CoverageStatus coverage_status = CoverageStatus::Distilled;
};

// The request holds only a pointer to the filters, so they are taken by value and stay alive in
// this frame until the list call returns.
std::expected<std::vector<core::ValueMap>, DistillError> list_embeddings(dz::Express& store, const std::string& tenant,
                                                                         std::vector<dz::FilterCondition> filters) {
  dz::ListRequest request;
  request.filters = &filters;
  auto rows = store.list_with_tenant("Embedding", tenant, request);
  if (!rows) return std::unexpected(read_error(rows.error()));
  return std::move(*rows);
}

// The first anchor of the list that is grep-stable and has a row with a known origin.
// Chunks of one cluster share their anchors, so each text is looked up once per call.
class AnchorResolver {
 public:
  // Only references are kept: the store and the tenant text must outlive the resolver.
  AnchorResolver(dz::Express& store, const std::string& tenant) : store_(store), tenant_(tenant) {}

  std::expected<std::optional<AnchorRef>, DistillError> resolve(const std::vector<std::string>& anchors) {
    for (const auto& text : anchors) {
      auto known = seen_.find(text);
      if (known == seen_.end()) {
        auto looked = look_up(text);
        if (!looked) return std::unexpected(std::move(looked.error()));
        // An unusable anchor is remembered too, as an empty origin, so it costs at most one read
        // per call. Read errors are not remembered, since they end the call.
        known = seen_.emplace(text, *looked).first;
      }
      // List order decides: if the first anchor has no row and the second is "distilled", the
      // second is returned and later ones are not looked up.
      if (known->second) return AnchorRef{text, *known->second};
    }
    return std::nullopt;
  }

 private:
  std::expected<std::optional<AnchorOrigin>, DistillError> look_up(const std::string& text) {
    // A text that fails validation is treated like an anchor without a row, and no read is spent
    // on it.
    if (!dz::provenance::validate_provenance_anchor(text)) return std::nullopt;
    auto row = store_.read_with_tenant("AccountabilityAnchor", core::Value(std::string_view(text)), tenant_);
    if (!row) return std::unexpected(read_error(row.error()));
    if (!*row) return std::nullopt;
    // A missing or non-text origin is an error, but a text other than the two labels below only
    // makes the anchor unusable, and the next one is tried.
    auto origin = read_required_text(**row, "AccountabilityAnchor", "origin");
    if (!origin) return std::unexpected(DistillError::retrieval(std::move(origin.error())));
    if (*origin == "hand-authored") return AnchorOrigin::HandAuthored;
    if (*origin == "distilled") return AnchorOrigin::Distilled;
    return std::nullopt;
  }

  dz::Express& store_;
  const std::string& tenant_;
  std::unordered_map<std::string, std::optional<AnchorOrigin>> seen_;
};

std::expected<RetrieveResult, DistillError> retrieve_now(ReadScope& scope, const morvel::QueryEmbedding& query,
                                                         std::size_t top_k, ClassificationLevel clearance) {
  auto& store = scope.store;
  const std::string& tenant = scope.tenant;

  // Every description of the space, ranked; only the best top_k clusters are expanded.
  auto description_rows =
      list_embeddings(store, tenant, {eq_condition("space", query.space), eq_condition("target_kind", "description")});
  if (!description_rows) return std::unexpected(std::move(description_rows.error()));
  // Decoding the stored vectors is most of the work: rows are decoded in parallel, each into
  // its own place, and the first failing row in order is the one reported.
  const std::size_t n = description_rows->size();
  std::vector<dz::provenance::EmbeddingCandidate> candidates(n);
  std::vector<std::optional<std::string>> failures(n);
  const auto decode_row = [&](std::size_t i) {
    auto decoded = decode_description_candidate((*description_rows)[i], query.space);
    if (!decoded) {
      failures[i] = std::move(decoded.error());
      return;
    }
    candidates[i] = {std::move(decoded->id), std::move(decoded->target_id), std::move(decoded->target_kind),
                     std::move(decoded->model), std::move(decoded->space), std::move(decoded->vector)};
  };
  if (n < kParallelDecodeRows) {
    for (std::size_t i = 0; i < n; ++i) decode_row(i);
  } else {
    // Ranges above 256 rows can be split further: 512 rows may become two ranges of 256, which are
    // then left whole.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) decode_row(i);
    });
  }
  for (auto& failure : failures)
    if (failure) return std::unexpected(DistillError::retrieval(std::move(*failure)));
  failures.clear();
  // The candidates own their decoded data, so the stored rows are released before ranking.
  description_rows->clear();
  auto ranked = dz::provenance::rank_embeddings_by_cosine({query.space, query.vector}, candidates, top_k);
  if (!ranked) return std::unexpected(DistillError::retrieval("description ranking failed: " + ranked.error().display()));
  candidates.clear();
  std::vector<std::string> keys;
  keys.reserve(ranked->size());
  // Keys stay in rank order and the entries come back in key order; the table below relies on this
  // to meet the best cluster first.
  for (auto& r : *ranked) keys.push_back(std::move(r.candidate.target_id));

  auto entries = load_index_entries_now(store, tenant, keys);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // A chunk keeps the description of the best cluster listing it, the strictest
  // classification of all of them, and is permitted only if every one permits it.
  std::unordered_map<std::string, ChunkClusterInfo> table;
  std::vector<std::string> chunk_ids;
  for (const auto& entry : *entries) {
    const bool permitted = scope_permits(entry, scope.owning_level);
    for (const auto& id : entry.chunk_refs) {
      // Only the first cluster to list a chunk sets its description and coverage. If A
      // (Restricted, permitted) ranks above B (Secret, not permitted) and both list a chunk, it
      // keeps A's description but ends as Secret and not permitted. The stored pointer needs the
      // entries to stay unchanged until the candidates are built.
      auto [it, inserted] =
          table.try_emplace(id, ChunkClusterInfo{&entry.description, entry.coverage_status, permitted, entry.classification});
      if (inserted) {
        // The map has no order of its own, so this list keeps each id once, in the order of first
        // listing.
        chunk_ids.push_back(id);
      } else {
        it->second.classification = std::max(it->second.classification, entry.classification);
        it->second.permitted = it->second.permitted && permitted;
      }
    }
  }

  std::unordered_map<std::string, std::vector<double>> vectors;
  // With no chunk listed, this read is skipped and the call goes on with no candidates.
  if (!chunk_ids.empty()) {
    dz::FilterCondition in;
    in.column = "target_id";
    in.op = dz::FilterOp::In;
    in.values.reserve(chunk_ids.size());
    for (const auto& id : chunk_ids) in.values.emplace_back(std::string_view(id));
    auto rows = list_embeddings(store, tenant,
                                {eq_condition("space", query.space), eq_condition("target_kind", "chunk"), std::move(in)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    vectors.reserve(rows->size());
    for (const auto& row : *rows) {
      auto target = read_required_text(row, "Embedding", "target_id");
      if (!target) return std::unexpected(DistillError::retrieval(std::move(target.error())));
      auto vector = decode_embedding_vector(row);
      if (!vector) return std::unexpected(DistillError::retrieval(std::move(vector.error())));
      // If several rows name the same target, the last one listed wins.
      vectors.insert_or_assign(std::move(*target), std::move(*vector));
    }
  }

  std::vector<morvel::RankCandidate<CandidatePayload>> gated;
  AnchorResolver resolver(store, tenant);
  for (const auto& id : chunk_ids) {
    auto row = store.read_with_tenant("Chunk", core::Value(std::string_view(id)), tenant);
    if (!row) return std::unexpected(read_error(row.error()));
    // An index entry may list a chunk that has no row; it is skipped, not reported.
    if (!*row) continue;
    auto anchors = read_text_list(**row, "Chunk", "accountability_anchors");
    if (!anchors) return std::unexpected(DistillError::retrieval(std::move(anchors.error())));
    // The lookup cannot miss, since an id enters the list only when it is inserted into the table.
    const ChunkClusterInfo& info = table.at(id);
    // The stricter of the clusters' level and the chunk's own applies: Restricted clusters around
    // a Secret chunk give Secret, which a Confidential caller does not reach.
    const ClassificationLevel effective = std::max(info.classification, sensitivity_level(**row));
    auto vector = vectors.find(id);
    // This test comes before the anchor lookup, so a chunk that is left out costs no anchor read
    // and cannot raise AnchorUnresolved.
    if (clearance < effective || !info.permitted || vector == vectors.end()) continue;

    auto anchor = resolver.resolve(*anchors);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    if (!*anchor) {
      // The error carries the first anchor of the list, or a placeholder naming the chunk when the
      // list is empty.
      return std::unexpected(DistillError(DistillError::Kind::AnchorUnresolved,
                                          anchors->empty() ? fmt::format("<no anchor on chunk '{}'>", id)
                                                           : anchors->front()));
    }
    // Each id occurs once, so its vector can be moved out. The description is copied, because
    // other chunks of the cluster point to the same text.
    gated.push_back({std::move(vector->second), query.space,
                     CandidatePayload{id, std::move(**anchor), *info.description, info.coverage_status}});
  }

  // The description scores end here: the score returned for a chunk comes from this ranking alone.
  auto fine = morvel::fine_rank(query, std::move(gated));
  if (!fine) return std::unexpected(DistillError::retrieval("chunk fine-rank failed: " + fine.error().message()));
  RetrieveResult result;
  result.ranked.reserve(fine->size());
  for (auto& r : *fine) {
    result.ranked.push_back(RankedChunk{std::move(r.payload.chunk_id), r.score, std::move(r.payload.anchor),
                                        std::move(r.payload.description), r.payload.coverage_status});
  }
  return result;
}

}  // namespace

boost::asio::awaitable<std::expected<RetrieveResult, DistillError>> retrieve_ranked(ReadScope scope,
                                                                                    morvel::QueryEmbedding query,
                                                                                    std::size_t top_k, bool rerank) {
  (void)rerank;  // no rerank stage exists: both values give the same result
  if (utf8::is_blank(scope.tenant)) co_return std::unexpected(DistillError::tenant_scope_required());
  // Read before the store call is made, because the clearance belongs to the current thread; the
  // store call gets it as a plain value.
  const ClassificationLevel clearance = caller_clearance_level();
  // The lambda owns the scope and the query, so both live as long as the pending call. It is
  // mutable because retrieve_now takes the scope by non-const reference.
  auto pending = internal::run_store_call(
      [scope = std::move(scope), query = std::move(query), top_k, clearance]() mutable {
        return retrieve_now(scope, query, top_k, clearance);
      });
  auto result = co_await std::move(pending);
  // Two results are nested: the outer one fails when the store call itself could not complete, the
  // inner one is what retrieve_now returned and is passed on as it is.
  if (!result) co_return std::unexpected(read_error(dz::async_wait_error(result.error())));
  co_return std::move(*result);
}

}  // namespace rudivir::distill
