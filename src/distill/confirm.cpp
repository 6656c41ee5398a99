// The confirm paths: land the staged rows behind the ledger, then persist one Embedding row
// per vector, either the caller's (deterministic, checked against the space's length
// before the ledger step and again in the transaction that writes them) or the
// provider's (live). Either way the vectors of a confirm land in one transaction.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/async/async_mutex.h"
#include "distill/distiller.h"
#include "distill/internal/blocking.h"
#include "distill/internal/credentials.h"
#include "distill/read_back.h"
#include "dudirar_evuvozaz/async.h"
#include "dudirar_evuvozaz/express/embeddings.h"

namespace rudivir::distill {
namespace dz = dudirar_evuvozaz;

namespace {

// The length every vector of a space must have, and where it comes from.
struct VectorLength {
  std::size_t elements = 0;
  std::string source;
};

using IdSet = std::set<std::string, std::less<>>;

std::string_view kind_word(const EmbeddingWrite& write) { return write.is_chunk ? "chunk" : "description"; }

// A store read of the confirm as a confirm reports it: the tenant and reservoir refusals
// as retrieval has them, any other failure as the pass's store error.
DistillError confirm_read_error(const dz::VuzuvozuError& failure) {
  DistillError error = read_error(failure);
  if (error.kind() == DistillError::Kind::Retrieval) return DistillError::pass(error.text());
  return error;
}

// The length of the vectors already in a space: that of the first Embedding row, by id,
// that these writes do not replace and whose vector reads back with elements (rows an
// earlier confirm left unrankable are passed over, so that re-confirming repairs them).
// None when there is no such row. `read_page(offset, limit)` reads the space's rows by id;
// runs on a store thread.
template <typename ReadPage>
std::expected<std::optional<std::size_t>, DistillError> first_vector_length(ReadPage read_page, const IdSet& replaced) {
  constexpr std::int64_t kPage = 64;
  for (std::int64_t offset = 0;; offset += kPage) {
    auto rows = read_page(offset, kPage);
    if (!rows) return std::unexpected(confirm_read_error(rows.error()));
    for (const auto& row : *rows) {
      const auto id = text_view(row, "id");
      if (id && replaced.contains(*id)) continue;
      auto vector = decode_embedding_vector(row);
      if (vector && !vector->empty()) return vector->size();
    }
    if (static_cast<std::int64_t>(rows->size()) < kPage) return std::nullopt;
  }
}

std::expected<std::optional<std::size_t>, DistillError> stored_vector_length(dz::Express& store,
                                                                             const std::string& tenant,
                                                                             const std::string& space,
                                                                             const IdSet& replaced) {
  static constexpr std::array<std::string_view, 2> kColumns{"id", "vector"};
  const std::vector<dz::FilterCondition> filters{eq_condition("space", space)};
  dz::ListRequest request;
  request.filters = &filters;
  request.columns = kColumns;
  request.order_by = "id";
  return first_vector_length(
      [&](std::int64_t offset, std::int64_t limit) {
        request.offset = offset;
        request.limit = limit;
        return store.list_with_tenant("Embedding", tenant, request);
      },
      replaced);
}

// The same, read inside the transaction that then writes the space's vectors.
std::expected<std::optional<std::size_t>, DistillError> stored_vector_length(dz::VuzuvozuTransaction& tx,
                                                                             const dz::ModelDefinition& embedding,
                                                                             const std::string& tenant,
                                                                             const std::string& space,
                                                                             const IdSet& replaced) {
  const std::vector<dz::FilterCondition> filters{eq_condition("space", space)};
  return first_vector_length(
      [&](std::int64_t offset, std::int64_t limit) {
        return tx.list(embedding, "id", std::nullopt, limit, offset, false, tenant, false, filters);
      },
      replaced);
}

IdSet replaced_ids(const std::string& space, const std::vector<EmbeddingWrite>& writes) {
  IdSet replaced;
  for (const auto& write : writes) replaced.insert(dz::embedding_id(space, write));
  return replaced;
}

std::optional<VectorLength> space_length(std::optional<std::size_t> stored, const std::string& space) {
  if (!stored) return std::nullopt;
  return VectorLength{*stored, fmt::format("the length of the vectors already in space '{}'", space)};
}

// The process's lock of one tenant's embedding space, held by a confirm from reading
// the space's vector length to persisting its vectors, so two confirms into an empty
// space cannot each find it empty and land vectors of two lengths. A confirm waits for
// it suspended, holding no thread: one waiting on a store thread would keep that thread
// from the confirm it waits for.
struct SpaceLock {
  core::async::AsyncMutex mutex;
};

// The lock, held until the hold goes; the guard is released before the lock it guards.
struct SpaceHold {
  std::shared_ptr<SpaceLock> lock;
  core::async::AsyncMutexGuard guard;
};

std::shared_ptr<SpaceLock> space_lock(const std::string& tenant, const std::string& space) {
  static std::mutex registry_mutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<SpaceLock>, std::less<>>;
  std::string key = tenant;
  key.push_back('\0');
  key += space;
  std::lock_guard guard(registry_mutex);
  for (auto it = registry->begin(); it != registry->end();) {
    it = it->second.expired() && it->first != key ? registry->erase(it) : std::next(it);
  }
  std::weak_ptr<SpaceLock>& slot = (*registry)[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<SpaceLock>();
    slot = lock;
  }
  return lock;
}

std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// The first write that would break every later retrieval of the space or could not be
// stored: a vector of another length than the space's (an empty one included), one
// holding NaN or an infinity, or a description vector of zeros, which cosine ranking
// cannot score. Chunk vectors of zeros stay allowed: they
// rank with score 0.
std::optional<DistillError> unrankable_write(const std::vector<EmbeddingWrite>& writes,
                                             std::optional<VectorLength> length) {
  if (!length) {
    const auto first = std::find_if(writes.begin(), writes.end(), [](const auto& w) { return !w.vector.empty(); });
    if (first != writes.end()) {
      length = VectorLength{first->vector.size(),
                            fmt::format("the length of {} '{}' in this confirm", kind_word(*first), first->target_id)};
    }
  }
  for (const auto& write : writes) {
    const std::size_t n = write.vector.size();
    if (!length || n != length->elements) {
      const std::string expected = length ? fmt::format("{} ({})", length->elements, length->source) : "at least 1";
      return DistillError::invalid_embedding(
          fmt::format("{} '{}' has {}, expected {}", kind_word(write), write.target_id, elements(n), expected));
    }
    if (const auto bad = std::find_if(write.vector.begin(), write.vector.end(), [](double v) { return !std::isfinite(v); });
        bad != write.vector.end()) {
      return DistillError::invalid_embedding(fmt::format(
          "{} '{}' has a non-finite element at index {} ({}); vectors require finite values", kind_word(write),
          write.target_id, bad - write.vector.begin(), std::isnan(*bad) ? "NaN" : *bad > 0 ? "inf" : "-inf"));
    }
    if (!write.is_chunk && std::all_of(write.vector.begin(), write.vector.end(), [](double v) { return v == 0.0; })) {
      return DistillError::invalid_embedding(fmt::format(
          "description '{}' has only zeros; a description vector needs a nonzero element to be ranked",
          write.target_id));
    }
  }
  return std::nullopt;
}

// The caller's vectors of a confirm, persisted in one transaction that holds the space in
// every process on the database (see TransactionOptions::exclusive_key) and first reads
// the space's length again: another process may have landed vectors since the check
// before the ledger step. A refusal or failed write rolls back every vector of the confirm.
// Runs on a store thread.
std::expected<std::pair<std::uint64_t, std::uint64_t>, DistillError> persist_checked(
    dz::Express& store, const std::string& tenant, const std::string& space, const std::string& model,
    const std::vector<EmbeddingWrite>& writes) {
  auto embedding = store.find_model("Embedding");
  if (!embedding) return std::unexpected(confirm_read_error(embedding.error()));
  const bool sqlite = store.engine().dialect() == dz::Dialect::Sqlite;
  dz::TransactionOptions options;
  // Reads after the wait see what the previous holder committed.
  if (!sqlite) options.isolation_level = dz::IsolationLevel::ReadCommitted;
  options.writes = true;
  options.exclusive_key = fmt::format("embedding-space/{}/{}/{}", tenant.size(), tenant, space);
  auto tx = store.transaction(std::move(options));
  if (!tx) return std::unexpected(fold_embed_persist_error(EmbedPersistError::store_write(std::move(tx.error()))));
  auto stored = stored_vector_length(*tx, **embedding, tenant, space, replaced_ids(space, writes));
  if (!stored) {
    (void)tx->rollback();
    return std::unexpected(std::move(stored.error()));
  }
  if (auto refused = unrankable_write(writes, space_length(*stored, space))) {
    (void)tx->rollback();
    return std::unexpected(std::move(*refused));
  }
  auto landed = dz::persist_embeddings_in(*tx, store, space, model, writes, tenant);
  if (!landed) {
    (void)tx->rollback();
    return std::unexpected(fold_embed_persist_error(landed.error()));
  }
  if (auto ok = tx->commit(); !ok) {
    return std::unexpected(fold_embed_persist_error(EmbedPersistError::store_write(std::move(ok.error()))));
  }
  if (auto ok = dz::invalidate_embedding_caches(store, tenant); !ok) {
    return std::unexpected(fold_embed_persist_error(ok.error()));
  }
  return *landed;
}

}  // namespace

boost::asio::awaitable<std::optional<DistillError>> GovernedDistiller::check_embedding_writes(
    const std::vector<EmbeddingWrite>& writes) {
  if (writes.empty()) co_return std::nullopt;
  auto reading = internal::run_store_call(
      [store = write_.store, tenant = tenant_, space = write_.space, replaced = replaced_ids(write_.space, writes)]() mutable {
        return stored_vector_length(store, tenant, space, replaced);
      });
  auto stored = co_await std::move(reading);
  if (!stored) co_return confirm_read_error(dz::async_wait_error(stored.error()));
  if (!*stored) co_return std::move(stored->error());
  co_return unrankable_write(writes, space_length(**stored, write_.space));
}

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
  // The space is this confirm's from the length check to the persist of its vectors.
  SpaceHold hold;
  if (!writes.empty()) {
    hold.lock = space_lock(tenant_, write_.space);
    auto waiting = hold.lock->mutex.lock();
    auto held = co_await std::move(waiting);
    if (!held) co_return std::unexpected(confirm_read_error(dz::async_wait_error(held.error())));
    hold.guard = std::move(*held);
  }
  // Refused before the ledger hears of the confirm, so nothing lands.
  auto checking = check_embedding_writes(writes);
  auto refused = co_await std::move(checking);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto landing = land(std::move(*plan), std::move(principal));
  auto landed = co_await std::move(landing);
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  std::pair<std::uint64_t, std::uint64_t> persisted{0, 0};
  if (!writes.empty()) {
    auto persisting = internal::run_store_call([store = write_.store, tenant = tenant_, space = write_.space,
                                                model = embedding_model_name(), writes = std::move(writes)]() mutable {
      return persist_checked(store, tenant, space, model, writes);
    });
    auto done = co_await std::move(persisting);
    if (!done) {
      co_return std::unexpected(
          fold_embed_persist_error(EmbedPersistError::store_write(dz::async_wait_error(done.error()))));
    }
    if (!*done) co_return std::unexpected(std::move(done->error()));
    persisted = **done;
  }
  co_return DurableLandingReport{landed->index_entries, landed->chunks, landed->anchors, persisted.first,
                                 persisted.second};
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
