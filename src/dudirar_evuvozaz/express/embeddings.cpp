/*
 * Turns vectors into "Embedding" rows and links each target to its row, with every failure carried
 * as an EmbeddingPersistError. The work sits in persist_embeddings_in, which writes on a given
 * transaction and neither commits nor rolls back. Around it, persist_embeddings opens the
 * transaction, ends it according to the result and then drops the read caches. A caller with its
 * own transaction must take over those outer steps in the same order.
 */
#include "dudirar_evuvozaz/express/embeddings.h"

#include <fmt/format.h>

namespace rudivir::dudirar_evuvozaz {

EmbeddingPersistError EmbeddingPersistError::embedding_call(std::string error) {
  EmbeddingPersistError e(Kind::EmbeddingCall);
  e.text_ = std::move(error);
  return e;
}

// Both counts have the same type, so swapped arguments would compile and reverse the message:
// received comes first, then sent.
EmbeddingPersistError EmbeddingPersistError::vector_count_mismatch(std::size_t received, std::size_t sent) {
  EmbeddingPersistError e(Kind::VectorCountMismatch);
  e.received_ = received;
  e.sent_ = sent;
  return e;
}

// Fills both the target id and the vector error, because display reads vector_ without a check for
// this kind. The private constructor leaves these factories as the way to make an error with a
// chosen kind, and so they keep kind and fields in step.
EmbeddingPersistError EmbeddingPersistError::target_vector(std::string target_id, VectorLiteralError error) {
  EmbeddingPersistError e(Kind::TargetVector);
  e.text_ = std::move(target_id);
  e.vector_ = std::move(error);
  return e;
}

EmbeddingPersistError EmbeddingPersistError::store_write(VuzuvozuError error) {
  EmbeddingPersistError e(Kind::StoreWrite);
  e.store_ = std::move(error);
  return e;
}

// Each case reads only the fields its factory filled; store_ and vector_ are empty for the other
// kinds. A new kind needs a factory and a case together.
std::string EmbeddingPersistError::display() const {
  switch (kind_) {
    case Kind::EmbeddingCall: return "embedding call failed: " + text_;
    case Kind::VectorCountMismatch:
      return fmt::format(
          "embedding provider returned {} vectors for {} texts; persist refused fail-closed (vector\u2192target "
          "alignment ambiguous)",
          received_, sent_);
    case Kind::TargetVector: return fmt::format("embedding for target '{}': {}", text_, vector_->display());
    case Kind::StoreWrite: return "embedding store write error: " + store_->display();
  }
  return text_;
}

// The kind word keeps a chunk and a description with the same target id apart: in space s1, target
// 7 gives "emb::s1::chunk::7" and "emb::s1::description::7".
std::string embedding_id(std::string_view space, const EmbeddingWrite& write) {
  return fmt::format("emb::{}::{}::{}", space, write.is_chunk ? "chunk" : "description", write.target_id);
}

// The vector is formatted first, so one that cannot be written as a literal fails before a record
// is built, and the error names its target. The kind word stored in target_kind must match the one
// embedding_id puts in the id.
std::expected<std::pair<std::string, core::ValueMap>, EmbeddingPersistError> embedding_record(
    std::string_view space, std::string_view model, const EmbeddingWrite& write) {
  auto literal = format_vector_literal(write.vector);
  if (!literal) return std::unexpected(EmbeddingPersistError::target_vector(write.target_id, literal.error()));
  const std::string_view kind = write.is_chunk ? "chunk" : "description";
  std::string id = embedding_id(space, write);
  core::ValueMap record{{"id", core::Value(std::string_view(id))},
                        {"vector", core::Value(std::string_view(*literal))},
                        {"target_kind", core::Value(kind)},
                        {"target_id", core::Value(std::string_view(write.target_id))},
                        {"model", core::Value(model)},
                        {"space", core::Value(space)}};
  return std::pair{std::move(id), std::move(record)};
}

// Vectors are checked one by one inside the loop, so a bad third vector is found after two writes
// have already gone to the transaction; on any error the caller has to roll back. An empty list
// still looks up the "Embedding" model, then returns zeros.
std::expected<std::pair<std::uint64_t, std::uint64_t>, EmbeddingPersistError> persist_embeddings_in(
    VuzuvozuTransaction& tx, Express& express, std::string_view space, std::string_view model,
    const std::vector<EmbeddingWrite>& writes, std::optional<std::string_view> tenant_id) {
  auto store_error = [](VuzuvozuError e) { return std::unexpected(EmbeddingPersistError::store_write(std::move(e))); };
  auto embedding = express.find_model("Embedding");
  if (!embedding) return store_error(std::move(embedding.error()));
  std::uint64_t descriptions = 0, chunks = 0;
  for (const auto& write : writes) {
    auto built = embedding_record(space, model, write);
    if (!built) return std::unexpected(std::move(built.error()));
    auto [id, record] = std::move(*built);
    // The embedding row first: a reference never names a row that was not written.
    if (auto ok = tx.upsert(**embedding, std::move(record), tenant_id); !ok) return store_error(std::move(ok.error()));
    const std::string_view target_model = write.is_chunk ? "Chunk" : "IndexEntry";
    auto target = express.find_model(target_model);
    if (!target) return store_error(std::move(target.error()));
    core::ValueMap patch{{"embedding_ref", core::Value(std::string_view(id))}};
    auto updated = tx.update(**target, core::Value(std::string_view(write.target_id)), std::move(patch), tenant_id);
    if (!updated) return store_error(std::move(updated.error()));
    // The update reports a missing target as an outcome, not an error. It is turned into a failure
    // here so that the embedding row just written is not committed without a target pointing at
    // it.
    if (updated->kind == KeyedWriteOutcome::Kind::NoMatch) {
      return store_error(
          VuzuvozuError::not_found(fmt::format("record not found after update in model {}", target_model)));
    }
    // Counted only after both writes succeeded. The numbers count writes, not distinct rows: two
    // writes for the same chunk overwrite one row yet add 2 to chunks.
    ++(write.is_chunk ? chunks : descriptions);
  }
  return std::pair{descriptions, chunks};
}

std::expected<void, EmbeddingPersistError> invalidate_embedding_caches(Express& express,
                                                                       std::optional<std::string_view> tenant_id) {
  // These are the three models persist_embeddings_in writes, so the lists must change together.
  // The first failure stops the loop and leaves the remaining models' caches as they were.
  for (std::string_view model : {"Embedding", "Chunk", "IndexEntry"}) {
    if (auto ok = express.invalidate_cache_for_model(model, tenant_id); !ok) {
      return std::unexpected(EmbeddingPersistError::store_write(std::move(ok.error())));
    }
  }
  return {};
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, EmbeddingPersistError> persist_embeddings(
    Express& express, std::string_view space, std::string_view model, const std::vector<EmbeddingWrite>& writes,
    std::optional<std::string_view> tenant_id) {
  // Nothing to write means no transaction, no model lookup and no cache invalidation.
  if (writes.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto tx = express.transaction({.writes = true});
  if (!tx) return std::unexpected(EmbeddingPersistError::store_write(std::move(tx.error())));
  auto landed = persist_embeddings_in(*tx, express, space, model, writes, tenant_id);
  // The rollback result is discarded so that the caller gets the error that caused it.
  if (!landed) {
    (void)tx->rollback();
    return landed;
  }
  // Caches are dropped only after the commit. Done earlier, a concurrent read could refill them
  // with the old rows just before the new ones became visible.
  if (auto ok = tx->commit(); !ok) return std::unexpected(EmbeddingPersistError::store_write(std::move(ok.error())));
  // An error from this step arrives after the commit, so the rows are already stored. Running the
  // same writes again reaches the same ids and overwrites them instead of adding rows.
  if (auto ok = invalidate_embedding_caches(express, tenant_id); !ok) return std::unexpected(std::move(ok.error()));
  return landed;
}

}  // namespace rudivir::dudirar_evuvozaz
