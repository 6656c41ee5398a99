/*
 * Builds a distiller from its write side, read side and ledger, and gives access to the landing
 * plans it has staged. Both factories validate before they construct, so a blank tenant or a
 * mismatched pair comes back as an error and no object exists. The staged ids and plans are shared
 * state that distill fills, and the accessors here read them under the same mutex.
 */
#include "distill/distiller.h"

#include "core/json_writer.h"
#include "utf8/utf8.h"

namespace rudivir::distill {

std::expected<WriteSide, DistillError> make_write_side(dudirar_evuvozaz::Express store, PassContext pass,
                                                       std::string tenant, std::string space) {
  if (utf8::is_blank(tenant)) return std::unexpected(DistillError::tenant_scope_required());
  return WriteSide{std::move(store), std::move(pass), std::move(tenant), std::move(space)};
}

std::string landing_report_json(const DurableLandingReport& report) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("index_entries");
  w.u64(report.index_entries);
  w.key("chunks");
  w.u64(report.chunks);
  w.key("anchors");
  w.u64(report.anchors);
  w.key("description_embeddings");
  w.u64(report.description_embeddings);
  w.key("chunk_embeddings");
  w.u64(report.chunk_embeddings);
  w.end_object();
  return out;
}

GovernedDistiller::GovernedDistiller(WriteSide write, ReadSide read, std::shared_ptr<ConfirmLedger> ledger,
                                     std::string tenant, DistillerOptions options)
    : write_(std::move(write)),
      read_(std::move(read)),
      ledger_(std::move(ledger)),
      tenant_(std::move(tenant)),
      options_(std::move(options)) {}

std::expected<std::shared_ptr<GovernedDistiller>, DistillError> GovernedDistiller::compose(
    WriteSide write, ReadSide read, std::shared_ptr<ConfirmLedger> ledger, std::string tenant,
    DistillerOptions options) {
  if (utf8::is_blank(tenant)) return std::unexpected(DistillError::tenant_scope_required());
  // The tenant is compared before the space, so when both differ the error names the tenant.
  if (tenant != write.tenant) return std::unexpected(DistillError::engine_retriever_mismatch("tenant"));
  if (write.space != read.space) return std::unexpected(DistillError::engine_retriever_mismatch("space"));
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr from the start, because distill calls shared_from_this.
  return std::shared_ptr<GovernedDistiller>(new GovernedDistiller(std::move(write), std::move(read), std::move(ledger),
                                                                  std::move(tenant), std::move(options)));
}

std::vector<std::string> GovernedDistiller::staged_ingest_ids() const {
  // Returns a copy made under the lock, so the caller can walk it while other distillations add
  // ids.
  std::lock_guard lock(staging_mutex_);
  return staged_ids_;
}

std::expected<LandingPlan, DistillError> GovernedDistiller::take_landing_plan(std::string_view ingest_id) const {
  std::lock_guard lock(staging_mutex_);
  auto it = plans_.find(ingest_id);
  if (it == plans_.end()) return std::unexpected(DistillError::unknown_ingest(std::string(ingest_id)));
  // Despite the name this copies the plan and leaves it in the map, so the same id can be asked
  // for again.
  return it->second;
}

std::string GovernedDistiller::embedding_model_name() const {
  return read_.embed.model ? *read_.embed.model : write_.space;
}

}  // namespace rudivir::distill
