// Why a durable write of a distillation was refused or failed, and how these failures and
// those of the embedding persist reach the caller as a DistillError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "distill/error.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/express/embeddings.h"

namespace rudivir::distill {

// Confirmed, Held, Refused ("confirmed" ... in JSON).
enum class Disposition : std::uint8_t { Confirmed, Held, Refused };
// "Confirmed", "Held", "Refused".
std::string_view disposition_text(Disposition disposition) noexcept;

class StoreWriteError {
 public:
  enum class Kind : std::uint8_t {
    ContentNotMaterialized,
    ChunkWithoutAnchor,
    ChunkWithoutCluster,
    DanglingChunkRef,
    ClusterWithoutAnchor,
    Anchor,
    ConfirmLedgerGate,
    NotConfirmed,
    RowConflict,
    JsonColumn,
    Store,
  };

  static StoreWriteError content_not_materialized(std::string chunk_id, std::string reason);
  static StoreWriteError chunk_without_anchor(std::string chunk_id);
  static StoreWriteError chunk_without_cluster(std::string chunk_id);
  static StoreWriteError dangling_chunk_ref(std::string cluster_id, std::string chunk_id);
  static StoreWriteError cluster_without_anchor(std::string cluster_id);
  static StoreWriteError anchor(std::string anchor, std::string cause);
  static StoreWriteError confirm_ledger_gate(DistillError error);
  static StoreWriteError not_confirmed(std::string ingest_id, Disposition disposition);
  static StoreWriteError row_conflict(std::string model, std::string row_id);
  static StoreWriteError json_column(std::string text);
  static StoreWriteError store(dudirar_evuvozaz::VuzuvozuError error);

  Kind kind() const noexcept { return kind_; }
  const std::optional<dudirar_evuvozaz::VuzuvozuError>& store_error() const noexcept { return store_; }
  const std::optional<DistillError>& gate_error() const noexcept { return gate_; }
  std::string display() const;
  std::string to_string() const { return display(); }

 private:
  explicit StoreWriteError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string a_, b_;
  Disposition disposition_ = Disposition::Confirmed;
  std::optional<DistillError> gate_;
  std::optional<dudirar_evuvozaz::VuzuvozuError> store_;
};

using EmbeddingWrite = dudirar_evuvozaz::EmbeddingWrite;
using EmbedPersistError = dudirar_evuvozaz::EmbeddingPersistError;

// The ledger's own error passes through; the store's tenant refusal is
// TenantScopeRequired; everything else is Pass with the full message.
DistillError fold_store_write_error(StoreWriteError error);
DistillError fold_embed_persist_error(const EmbedPersistError& error);
// The store's tenant refusal for a model.
bool is_tenant_refusal(const dudirar_evuvozaz::VuzuvozuError& error) noexcept;

}  // namespace rudivir::distill
