// Landing a distiller's embedding vectors in the retrieval store through the express
// operations: one "Embedding" row per target (keyed by space, kind and target, so a
// second landing overwrites), then the target's "embedding_ref" pointed at it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

struct EmbeddingWrite {
  std::string target_id;
  bool is_chunk = false;  // false: the description of an index entry
  std::vector<double> vector;
};

class EmbeddingPersistError {
 public:
  enum class Kind : std::uint8_t { EmbeddingCall, VectorCountMismatch, TargetVector, StoreWrite };

  static EmbeddingPersistError embedding_call(std::string error);
  static EmbeddingPersistError vector_count_mismatch(std::size_t received, std::size_t sent);
  static EmbeddingPersistError target_vector(std::string target_id, VectorLiteralError error);
  static EmbeddingPersistError store_write(VuzuvozuError error);

  Kind kind() const noexcept { return kind_; }
  // The store error of StoreWrite.
  const std::optional<VuzuvozuError>& store_error() const noexcept { return store_; }
  std::string display() const;

 private:
  explicit EmbeddingPersistError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::size_t received_ = 0, sent_ = 0;
  std::optional<VectorLiteralError> vector_;
  std::optional<VuzuvozuError> store_;
};

// "emb::<space>::<kind word>::<target>": the id of the row that lands `write` in `space`.
std::string embedding_id(std::string_view space, const EmbeddingWrite& write);

// ("emb::<space>::<kind word>::<target>", the six-String record of the "Embedding" row).
std::expected<std::pair<std::string, core::ValueMap>, EmbeddingPersistError> embedding_record(
    std::string_view space, std::string_view model, const EmbeddingWrite& write);

// Lands the writes in order in one transaction: the first failure rolls back every write
// before it. Returns (descriptions landed, chunks landed).
std::expected<std::pair<std::uint64_t, std::uint64_t>, EmbeddingPersistError> persist_embeddings(
    Express& express, std::string_view space, std::string_view model, const std::vector<EmbeddingWrite>& writes,
    std::optional<std::string_view> tenant_id);
// The same writes on a transaction of the caller's, which commits or rolls them back, and
// then calls invalidate_embedding_caches.
std::expected<std::pair<std::uint64_t, std::uint64_t>, EmbeddingPersistError> persist_embeddings_in(
    VuzuvozuTransaction& tx, Express& express, std::string_view space, std::string_view model,
    const std::vector<EmbeddingWrite>& writes, std::optional<std::string_view> tenant_id);
// After a committed persist: the read caches of the models it wrote.
std::expected<void, EmbeddingPersistError> invalidate_embedding_caches(Express& express,
                                                                       std::optional<std::string_view> tenant_id);

}  // namespace rudivir::dudirar_evuvozaz
