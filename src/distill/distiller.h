// GovernedDistiller: the distillation engine (model pass and staging), the embedding side
// used by the live confirm and by retrieval, and the confirm ledger that is the only road
// to a durable write, composed under one tenant and one embedding space. Its staging area
// keeps every distillation's held write until a human confirms it; nothing is removed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distill/error.h"
#include "distill/landing.h"
#include "distill/ledger.h"
#include "distill/outcome.h"
#include "distill/pass.h"
#include "distill/retrieve.h"
#include "distill/rows.h"
#include "dudirar_evuvozaz/express/express.h"
#include "morvel/llm/client.h"

namespace rudivir::distill {

// The distillation engine: the provenance store, the distillation model and the tenant and
// embedding space its rows are written under.
struct WriteSide {
  dudirar_evuvozaz::Express store;
  PassContext pass;
  std::string tenant;
  std::string space;
};
// Refuses a tenant that is blank after trimming with TenantScopeRequired.
std::expected<WriteSide, DistillError> make_write_side(dudirar_evuvozaz::Express store, PassContext pass,
                                                       std::string tenant, std::string space);

// The embedding client and its options (credentials withheld on a deterministic
// distiller); `embed.model` is the configured embedding model, if any.
struct ReadSide {
  std::shared_ptr<const morvel::LlmClient> client;
  std::string space;
  morvel::EmbedRequest embed;
};

struct DistillerOptions {
  std::string distill_session;
  std::vector<ClassificationLevel> clearance;  // parse_clearance_levels of the caller's labels
  std::optional<std::string> framework_tag;
  std::optional<std::string> subtree_label;
  std::optional<std::string> cascade_scope;
  std::optional<std::string> chunk_sensitivity_label;
  OwningLevel owning_level = OwningLevel::Build;
};

// The five counts of a confirm.
struct DurableLandingReport {
  std::uint64_t index_entries = 0;
  std::uint64_t chunks = 0;
  std::uint64_t anchors = 0;
  std::uint64_t description_embeddings = 0;
  std::uint64_t chunk_embeddings = 0;
  friend bool operator==(const DurableLandingReport&, const DurableLandingReport&) = default;
};
std::string landing_report_json(const DurableLandingReport& report);

// The bytes [start, end) of the document the chunk came from: the document at `position`
// when given, else the first with the reference's source id.
std::expected<std::string, StoreWriteError> materialize_chunk_content(const std::vector<SourceDoc>& documents,
                                                                      std::optional<std::size_t> position,
                                                                      std::string_view chunk_id,
                                                                      const SourceRef& ref);

// The held write of one outcome and the sensitivity of its content (the highest chunk
// level; TopSecret without chunks).
struct DerivedPlan {
  LandingPlan plan;
  ClassificationLevel sensitivity = ClassificationLevel::TopSecret;
};
std::expected<DerivedPlan, StoreWriteError> derive_landing_plan(const std::vector<SourceDoc>& documents,
                                                                const PassResult& pass, std::string ingest_id,
                                                                const std::string& tenant,
                                                                const DistillerOptions& options);

class GovernedDistiller : public std::enable_shared_from_this<GovernedDistiller> {
 public:
  // Refuses a blank tenant, then a tenant or space the write side does not share; on
  // failure every component handed in is released.
  static std::expected<std::shared_ptr<GovernedDistiller>, DistillError> compose(
      WriteSide write, ReadSide read, std::shared_ptr<ConfirmLedger> ledger, std::string tenant,
      DistillerOptions options);

  const std::string& tenant() const noexcept { return tenant_; }
  const std::string& space() const noexcept { return write_.space; }
  const DistillerOptions& options() const noexcept { return options_; }
  const WriteSide& write_side() const noexcept { return write_; }
  const ReadSide& read_side() const noexcept { return read_; }
  const std::shared_ptr<ConfirmLedger>& ledger() const noexcept { return ledger_; }

  std::vector<std::string> staged_ingest_ids() const;
  std::expected<LandingPlan, DistillError> take_landing_plan(std::string_view ingest_id) const;
  std::optional<LedgerEntry> ledger_entry(std::string_view ingest_id) const { return ledger_->entry(ingest_id); }
  std::size_t ledger_entry_count() const { return ledger_->entry_count(); }

  // The pass, then the plan, then staging in the ledger; returns the outcome.
  boost::asio::awaitable<std::expected<DistillOutcome, DistillError>> distill(std::vector<SourceDoc> documents,
                                                                              DistillConfig config);
  // Lands the staged rows behind the ledger, then the caller's vectors. Vectors that would
  // break every later retrieval of the space are refused first (InvalidEmbedding): one
  // whose length is not that of the space's vectors (those stored, other than the rows
  // the writes replace, else the first vector of the writes), an empty one, one holding
  // NaN or an infinity, and a description vector of zeros. Confirms into one space of the
  // tenant run one at a time in the process, from that check to the vectors' persist. The
  // vectors land in one transaction that holds the space in every process on the database
  // and checks the space's length again first: a confirm another process landed since the
  // first check gets the same refusal then, after the ledger step and the landing of the
  // rows, and a failed write rolls back every vector of the confirm.
  boost::asio::awaitable<std::expected<DurableLandingReport, DistillError>> confirm_with_embeddings(
      std::string ingest_id, std::string principal, std::vector<EmbeddingWrite> writes);
  // Lands the staged rows, then embeds every description and chunk in one request.
  boost::asio::awaitable<std::expected<DurableLandingReport, DistillError>> confirm(std::string ingest_id,
                                                                                    std::string principal);

  // Retrieval over an embedded query, in this distiller's tenant and owning level.
  boost::asio::awaitable<std::expected<RetrieveResult, DistillError>> retrieve_ranked(morvel::QueryEmbedding query,
                                                                                      std::size_t top_k,
                                                                                      bool rerank = false) const;
  // Embeds the text with the embedding client (one request), then retrieve_ranked in this
  // distiller's space.
  boost::asio::awaitable<std::expected<RetrieveResult, DistillError>> retrieve(std::string text, std::size_t top_k,
                                                                               bool rerank = false) const;
  boost::asio::awaitable<std::expected<std::vector<HydratedChunk>, DistillError>> hydrate_content(
      std::vector<std::string> chunk_ids) const;
  ReadScope read_scope() const { return {write_.store, tenant_, options_.owning_level}; }

  // The Embedding rows' model column: the configured embedding model, else the space.
  std::string embedding_model_name() const;

 private:
  GovernedDistiller(WriteSide write, ReadSide read, std::shared_ptr<ConfirmLedger> ledger, std::string tenant,
                    DistillerOptions options);
  boost::asio::awaitable<std::expected<LandingCounts, DistillError>> land(LandingPlan plan, std::string principal);
  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, DistillError>> persist(
      std::vector<EmbeddingWrite> writes);
  // The refusal of caller vectors that would leave the space unrankable (InvalidEmbedding),
  // or a failure to read the space's length; none when every write may land.
  boost::asio::awaitable<std::optional<DistillError>> check_embedding_writes(const std::vector<EmbeddingWrite>& writes);

  WriteSide write_;
  ReadSide read_;
  std::shared_ptr<ConfirmLedger> ledger_;
  std::string tenant_;
  DistillerOptions options_;

  mutable std::mutex staging_mutex_;
  std::uint64_t ingest_counter_ = 0;
  std::vector<std::string> staged_ids_;
  std::map<std::string, LandingPlan, std::less<>> plans_;
};

}  // namespace rudivir::distill
