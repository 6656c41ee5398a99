// The confirm paths: land the staged rows behind the ledger, then persist one Embedding row
// per vector, either the caller's (deterministic) or the provider's (live).
#include "distill/distiller.h"
#include "distill/internal/blocking.h"
#include "distill/internal/credentials.h"
#include "dudirar_evuvozaz/async.h"
#include "dudirar_evuvozaz/express/embeddings.h"

namespace rudivir::distill {
namespace dz = dudirar_evuvozaz;

boost::asio::awaitable<std::expected<LandingCounts, DistillError>> GovernedDistiller::land(LandingPlan plan,
                                                                                          std::string principal) {
  auto landing = land_durable_writes(ledger_, std::move(principal), std::move(plan), write_.store);
  auto landed = co_await std::move(landing);
  if (!landed) co_return std::unexpected(fold_store_write_error(std::move(landed.error())));
  co_return *landed;
}

boost::asio::awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, DistillError>> GovernedDistiller::persist(
    std::vector<EmbeddingWrite> writes) {
  if (writes.empty()) co_return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto pending = internal::run_store_call([store = write_.store, space = write_.space, model = embedding_model_name(),
                                             writes = std::move(writes), tenant = tenant_]() mutable {
    return dz::persist_embeddings(store, space, model, writes, tenant);
  });
  auto persisted = co_await std::move(pending);
  if (!persisted) {
    co_return std::unexpected(fold_embed_persist_error(EmbedPersistError::store_write(dz::async_wait_error(persisted.error()))));
  }
  if (!*persisted) co_return std::unexpected(fold_embed_persist_error(persisted->error()));
  co_return **persisted;
}

boost::asio::awaitable<std::expected<DurableLandingReport, DistillError>> GovernedDistiller::confirm_with_embeddings(
    std::string ingest_id, std::string principal, std::vector<EmbeddingWrite> writes) {
  auto self = shared_from_this();
  auto plan = take_landing_plan(ingest_id);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto landing = land(std::move(*plan), std::move(principal));
  auto landed = co_await std::move(landing);
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  auto persisting = persist(std::move(writes));
  auto persisted = co_await std::move(persisting);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return DurableLandingReport{landed->index_entries, landed->chunks, landed->anchors, persisted->first,
                                 persisted->second};
}

boost::asio::awaitable<std::expected<DurableLandingReport, DistillError>> GovernedDistiller::confirm(
    std::string ingest_id, std::string principal) {
  auto self = shared_from_this();
  auto plan = take_landing_plan(ingest_id);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // Descriptions first, then chunk contents, each in plan order.
  std::vector<std::string> texts;
  std::vector<EmbeddingWrite> writes;
  texts.reserve(plan->index_entries.size() + plan->chunks.size());
  writes.reserve(texts.capacity());
  for (const auto& e : plan->index_entries) {
    texts.push_back(e.description);
    writes.push_back(EmbeddingWrite{e.id, false, {}});
  }
  for (const auto& c : plan->chunks) {
    texts.push_back(c.content);
    writes.push_back(EmbeddingWrite{c.id, true, {}});
  }
  auto landing = land(std::move(*plan), std::move(principal));
  auto landed = co_await std::move(landing);
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  DurableLandingReport report{landed->index_entries, landed->chunks, landed->anchors, 0, 0};
  if (texts.empty()) co_return report;

  auto embedding = read_.client->embed(texts, read_.embed);
  auto vectors = co_await std::move(embedding);
  if (!vectors) {
    co_return std::unexpected(fold_embed_persist_error(EmbedPersistError::embedding_call(
        internal::client_error_text(*read_.client, vectors.error(), read_.embed.api_key))));
  }
  if (vectors->size() != texts.size()) {
    co_return std::unexpected(
        fold_embed_persist_error(EmbedPersistError::vector_count_mismatch(vectors->size(), texts.size())));
  }
  for (std::size_t i = 0; i < writes.size(); ++i) writes[i].vector = std::move((*vectors)[i]);
  auto persisting = persist(std::move(writes));
  auto persisted = co_await std::move(persisting);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  report.description_embeddings = persisted->first;
  report.chunk_embeddings = persisted->second;
  co_return report;
}

}  // namespace rudivir::distill
