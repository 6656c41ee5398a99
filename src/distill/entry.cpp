// The distill entry: pass, ingest id, held write, stage.
#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "distill/distiller.h"
#include "dudirar_evuvozaz/provenance/edges.h"
#include "utf8/utf8.h"

namespace rudivir::distill {
namespace {

// UTF-8 bytes after the first of a multi-byte character lie in 0x80 to 0xBF; a cut just before one
// would split that character.
bool continuation_byte(unsigned char c) noexcept { return c >= 0x80 && c <= 0xBF; }

}  // namespace

std::expected<std::string, StoreWriteError> materialize_chunk_content(const std::vector<SourceDoc>& documents,
                                                                      std::optional<std::size_t> position,
                                                                      std::string_view chunk_id,
                                                                      const SourceRef& ref) {
  const SourceDoc* doc = nullptr;
  // The position is trusted only if it is in range and that document has the expected source id.
  // It matters when two documents share a source id, where the search below would settle on the
  // first.
  if (position && *position < documents.size() && documents[*position].source_id == ref.source_id) {
    doc = &documents[*position];
  } else {
    for (const auto& d : documents) {
      if (d.source_id == ref.source_id) {
        doc = &d;
        break;
      }
    }
  }
  auto refuse = [&](std::string reason) {
    return std::unexpected(StoreWriteError::content_not_materialized(std::string(chunk_id), std::move(reason)));
  };
  if (!doc) return refuse(fmt::format("source doc '{}' not in corpus", ref.source_id));
  const std::uint64_t start = ref.span.start, end = ref.span.end, n = doc->content.size();
  // Checked before the bounds so that the byte reads below may assume start < end.
  if (start >= end) return refuse(fmt::format("empty or inverted span [{}, {})", start, end));
  const auto at = [&](std::uint64_t i) { return static_cast<unsigned char>(doc->content[i]); };
  // The test order keeps the reads in range: once end <= n holds, start < end makes at(start)
  // valid, and at(end) is read only when end < n. For "aé", bytes 61 C3 A9, the span [0, 2) is
  // refused because byte 2 is A9, while [1, 3) passes.
  if (end > n || (start > 0 && continuation_byte(at(start))) || (end < n && continuation_byte(at(end)))) {
    return refuse(fmt::format("span [{}, {}) out of bounds or not a char boundary for doc '{}' (len {})", start, end,
                              ref.source_id, n));
  }
  return doc->content.substr(start, end - start);
}

std::expected<DerivedPlan, StoreWriteError> derive_landing_plan(const std::vector<SourceDoc>& documents,
                                                                const PassResult& pass, std::string ingest_id,
                                                                const std::string& tenant,
                                                                const DistillerOptions& options) {
  const auto& outcome = pass.outcome;
  if (utf8::is_blank(tenant)) {
    return std::unexpected(StoreWriteError::store(dudirar_evuvozaz::VuzuvozuError::tenant_required("IndexEntry")));
  }
  // Every chunk carries the distiller's label when it has one; unreadable reads as TopSecret.
  const ClassificationLevel chunk_level =
      options.chunk_sensitivity_label
          ? parse_classification_level(*options.chunk_sensitivity_label).value_or(ClassificationLevel::TopSecret)
          : ClassificationLevel::TopSecret;

  // The first description listing a chunk is its cluster.
  std::unordered_map<std::string_view, std::string_view> cluster_of;
  // The map holds views into the outcome's strings, which stay unchanged for the whole function.
  // try_emplace ignores a chunk id that is already present, which is what lets the first
  // description win.
  for (const auto& d : outcome.descriptions) {
    for (const auto& ref : d.chunk_refs) cluster_of.try_emplace(ref, d.cluster_id);
  }

  DerivedPlan out;
  auto& plan = out.plan;
  plan.ingest_id = std::move(ingest_id);
  plan.tenant = tenant;
  plan.chunks.reserve(outcome.chunks.size());
  std::optional<ClassificationLevel> highest;
  struct AnchorEntry {
    AnchorOrigin origin;
    std::vector<std::string> chunks;
  };
  std::map<std::string, AnchorEntry, std::less<>> anchors;
  for (std::size_t i = 0; i < outcome.chunks.size(); ++i) {
    const auto& chunk = outcome.chunks[i];
    // Any failing chunk abandons the whole plan; a partial one is not returned.
    if (chunk.anchors.empty()) return std::unexpected(StoreWriteError::chunk_without_anchor(chunk.chunk_id));
    for (const auto& a : chunk.anchors) {
      if (auto refused = dudirar_evuvozaz::provenance::validate_provenance_anchor(a.anchor); !refused) {
        return std::unexpected(StoreWriteError::anchor(a.anchor, refused.error().display()));
      }
    }
    // A chunk that no description lists has no index key to be stored under, so it is refused.
    const auto cluster = cluster_of.find(chunk.chunk_id);
    if (cluster == cluster_of.end()) return std::unexpected(StoreWriteError::chunk_without_cluster(chunk.chunk_id));
    // Chunks beyond the end of the position list get no position and are looked up by source id
    // alone.
    const std::optional<std::size_t> position =
        i < pass.chunk_documents.size() ? std::optional<std::size_t>(pass.chunk_documents[i]) : std::nullopt;
    auto content = materialize_chunk_content(documents, position, chunk.chunk_id, chunk.source_ref);
    if (!content) return std::unexpected(std::move(content.error()));
    // The level is the same for each chunk, so this ends as the label's level, for example Secret
    // for two chunks labelled "secret". It stays empty when there are no chunks.
    highest = highest ? std::max(*highest, chunk_level) : chunk_level;

    ChunkWrite write;
    write.id = chunk.chunk_id;
    write.content = std::move(*content);
    write.source_id = chunk.source_ref.source_id;
    write.locator = chunk.source_ref.locator;
    write.span_start = chunk.source_ref.span.start;
    write.span_end = chunk.source_ref.span.end;
    write.index_key = std::string(cluster->second);
    write.sensitivity = std::string(level_text(chunk_level));
    write.accountability_anchors.reserve(chunk.anchors.size());
    for (const auto& a : chunk.anchors) {
      write.accountability_anchors.push_back(a.anchor);
      // Gathers chunks by anchor. If chunks A and B both cite one anchor, it gets a single entry
      // listing A, B in chunk order, with the origin seen first. The find below keeps a chunk that
      // repeats an anchor from being listed twice.
      auto [entry, fresh] = anchors.try_emplace(a.anchor, AnchorEntry{a.origin, {}});
      auto& list = entry->second.chunks;
      if (std::find(list.begin(), list.end(), chunk.chunk_id) == list.end()) list.push_back(chunk.chunk_id);
    }
    plan.chunks.push_back(std::move(write));
  }

  const ClassificationLevel classification =
      options.subtree_label
          ? parse_classification_level(*options.subtree_label).value_or(ClassificationLevel::TopSecret)
          : ClassificationLevel::TopSecret;
  // Only the exact text "generic" selects the generic scope; an absent value or any other text
  // becomes "scoped".
  const std::string_view scope = options.cascade_scope && *options.cascade_scope == "generic" ? "generic" : "scoped";
  const IndexEntryOptions entry_options{options.distill_session, options.framework_tag};
  // Built after the loop above because it is made from the finished chunk list, which the entries
  // below are derived from and which must not change meanwhile.
  const ChunkIndex index(plan.chunks);
  plan.index_entries.reserve(outcome.descriptions.size());
  for (const auto& d : outcome.descriptions) {
    auto entry = derive_index_entry(d, plan.chunks, index, classification, owning_level_text(options.owning_level),
                                    scope, entry_options);
    if (!entry) return std::unexpected(std::move(entry.error()));
    plan.index_entries.push_back(std::move(*entry));
  }
  plan.anchors.reserve(anchors.size());
  // The map is ordered, so anchors come out sorted by text whatever order the chunks cited them
  // in. The key is const and is copied into both text fields, while the chunk list is moved out.
  for (auto& [text, entry] : anchors) {
    plan.anchors.push_back(AnchorWrite{text, text, std::move(entry.chunks), entry.origin});
  }
  out.sensitivity = highest.value_or(ClassificationLevel::TopSecret);
  return out;
}

boost::asio::awaitable<std::expected<DistillOutcome, DistillError>> GovernedDistiller::distill(
    std::vector<SourceDoc> documents, DistillConfig config) {
  // Keeps the distiller alive while the coroutine is suspended, even if the caller drops its own
  // pointer. The documents are a by-value parameter, so they too remain available for the plan
  // after the await.
  auto self = shared_from_this();
  auto running = run_distill_pass_with_positions(write_.pass, documents, config);
  auto pass = co_await std::move(running);
  if (!pass) co_return std::unexpected(std::move(pass.error()));

  std::uint64_t number = 0;
  {
    std::lock_guard lock(staging_mutex_);
    // Numbers start at 0, so session "s" gives "s::ingest::0" first. The number is taken only
    // after the pass succeeds, and a later failure does not give it back, so ids can have gaps but
    // do not repeat within one distiller.
    number = ingest_counter_++;
  }
  std::string ingest_id = fmt::format("{}::ingest::{}", options_.distill_session, number);

  // The held write is derived before staging, so content that cannot be materialized or anchored
  // never reaches the ledger.
  auto derived = derive_landing_plan(documents, *pass, ingest_id, tenant_, options_);
  if (!derived) co_return std::unexpected(fold_store_write_error(std::move(derived.error())));

  StageRequest request;
  request.ingest_id = ingest_id;
  request.chunks = pass->outcome.chunks;
  request.descriptions = pass->outcome.descriptions;
  request.sensitivity = derived->sensitivity;
  // The lowest of the caller's levels represents them, so adding a lower label to the list reduces
  // what they are cleared for.
  request.who = effective_clearance(options_.clearance);
  request.subtree_classification =
      options_.subtree_label
          ? parse_classification_level(*options_.subtree_label).value_or(ClassificationLevel::TopSecret)
          : ClassificationLevel::TopSecret;
  // A refusal here returns before the plan and id are recorded, so neither accessor will report
  // this ingest.
  if (auto staged = ledger_->stage(std::move(request)); !staged) co_return std::unexpected(std::move(staged.error()));

  {
    std::lock_guard lock(staging_mutex_);
    // The plan is stored under a copy of the id before the id itself is moved into the list; the
    // reverse order would use a moved-from key. One lock covers both, so readers see the id and
    // its plan together.
    plans_.insert_or_assign(ingest_id, std::move(derived->plan));
    staged_ids_.push_back(std::move(ingest_id));
  }
  co_return std::move(pass->outcome);
}

}  // namespace rudivir::distill
