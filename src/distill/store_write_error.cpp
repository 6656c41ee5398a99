/*
 * Builds the errors of a durable write, words them and folds them into what the caller gets. Each
 * factory fixes a kind and fills just the slots that kind needs: one or two general strings, a
 * disposition, or a wrapped ledger or store error. display() picks its message by the same kind,
 * so a factory and its message must agree on which slot holds what. The fold functions keep a
 * ledger error and a tenant refusal recognisable by kind and flatten the rest to text.
 */
#include "distill/store_write_error.h"

#include <fmt/format.h>

namespace rudivir::distill {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a text.
std::string_view disposition_text(Disposition disposition) noexcept {
  switch (disposition) {
    case Disposition::Confirmed: return "Confirmed";
    case Disposition::Held: return "Held";
    case Disposition::Refused: return "Refused";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it reads as
  // a refusal, not as a confirmation.
  return "Refused";
}

// Both slots are plain strings, so swapping them would still compile; display() prints a_ as the
// chunk and b_ as the reason.
StoreWriteError StoreWriteError::content_not_materialized(std::string chunk_id, std::string reason) {
  StoreWriteError e(Kind::ContentNotMaterialized);
  e.a_ = std::move(chunk_id);
  e.b_ = std::move(reason);
  return e;
}
StoreWriteError StoreWriteError::chunk_without_anchor(std::string chunk_id) {
  StoreWriteError e(Kind::ChunkWithoutAnchor);
  e.a_ = std::move(chunk_id);
  return e;
}
StoreWriteError StoreWriteError::chunk_without_cluster(std::string chunk_id) {
  StoreWriteError e(Kind::ChunkWithoutCluster);
  e.a_ = std::move(chunk_id);
  return e;
}
// The referring cluster goes first and the id it failed to resolve second: ("k1", "c9") reads
// "cluster 'k1' references chunk 'c9' which resolves to no chunk".
StoreWriteError StoreWriteError::dangling_chunk_ref(std::string cluster_id, std::string chunk_id) {
  StoreWriteError e(Kind::DanglingChunkRef);
  e.a_ = std::move(cluster_id);
  e.b_ = std::move(chunk_id);
  return e;
}
StoreWriteError StoreWriteError::cluster_without_anchor(std::string cluster_id) {
  StoreWriteError e(Kind::ClusterWithoutAnchor);
  e.a_ = std::move(cluster_id);
  return e;
}
StoreWriteError StoreWriteError::anchor(std::string anchor, std::string cause) {
  StoreWriteError e(Kind::Anchor);
  e.a_ = std::move(anchor);
  e.b_ = std::move(cause);
  return e;
}
// The one factory that fills gate_. display() and fold_store_write_error dereference it on the
// strength of this kind alone, so kind and slot must be set together.
StoreWriteError StoreWriteError::confirm_ledger_gate(DistillError error) {
  StoreWriteError e(Kind::ConfirmLedgerGate);
  e.gate_ = std::move(error);
  return e;
}
// disposition_ starts as Confirmed, so without the assignment here the message would contradict
// itself: "not confirmed (disposition Confirmed)".
StoreWriteError StoreWriteError::not_confirmed(std::string ingest_id, Disposition disposition) {
  StoreWriteError e(Kind::NotConfirmed);
  e.a_ = std::move(ingest_id);
  e.disposition_ = disposition;
  return e;
}
// The model name opens the message: ("IndexEntry", "e2") gives "IndexEntry row 'e2' already exists
// ...".
StoreWriteError StoreWriteError::row_conflict(std::string model, std::string row_id) {
  StoreWriteError e(Kind::RowConflict);
  e.a_ = std::move(model);
  e.b_ = std::move(row_id);
  return e;
}
StoreWriteError StoreWriteError::json_column(std::string text) {
  StoreWriteError e(Kind::JsonColumn);
  e.a_ = std::move(text);
  return e;
}
// Keeps the store's error whole rather than its text, because the fold still has to ask it for its
// kind.
StoreWriteError StoreWriteError::store(dudirar_evuvozaz::VuzuvozuError error) {
  StoreWriteError e(Kind::Store);
  e.store_ = std::move(error);
  return e;
}

// A new kind needs a case here as well as a factory; otherwise it falls through to the bare a_ at
// the end.
std::string StoreWriteError::display() const {
  switch (kind_) {
    case Kind::ContentNotMaterialized:
      return fmt::format("chunk '{}': cannot materialize content from source span: {}", a_, b_);
    case Kind::ChunkWithoutAnchor:
      return fmt::format("chunk '{}' has no accountability anchor (\u00a77 1:1 invariant)", a_);
    case Kind::ChunkWithoutCluster:
      return fmt::format("chunk '{}' belongs to no cluster \u2014 cannot derive index_key", a_);
    case Kind::DanglingChunkRef:
      return fmt::format(
          "cluster '{}' references chunk '{}' which resolves to no chunk (dangling ref, \u00a75.1/\u00a77)", a_, b_);
    case Kind::ClusterWithoutAnchor:
      return fmt::format("cluster '{}' has no accountability anchor backing its index entry (\u00a77 1:1 invariant)",
                         a_);
    case Kind::Anchor: return fmt::format("accountability anchor `{}`: {}", a_, b_);
    case Kind::ConfirmLedgerGate: return "confirm-ledger gate: " + gate_->fmt();
    case Kind::NotConfirmed:
      return fmt::format("ingest '{}' not confirmed (disposition {}); persist refused fail-closed (\u00a76.2)", a_,
                         disposition_text(disposition_));
    case Kind::RowConflict:
      return fmt::format(
          "{} row '{}' already exists with a DIFFERENT relevant column; persist refused fail-closed "
          "(re-classification / content-change is a separate governed op, not this path; \u00a75.1/\u00a75.2/\u00a78)",
          a_, b_);
    case Kind::JsonColumn: return "JSON column serialization failed: " + a_;
    case Kind::Store: return "store write error: " + store_->display();
  }
  return a_;
}

// Decides by error kind, not by message text, and serves both folds, so a tenant refusal comes out
// the same from the row landing and from the embedding persist.
bool is_tenant_refusal(const dudirar_evuvozaz::VuzuvozuError& error) noexcept {
  return error.kind() == dudirar_evuvozaz::ErrorKind::TenantRequired;
}

// The ledger's error is returned as its own DistillError, so a caller can still tell its kind;
// wrapping it in pass() would leave only text.
DistillError fold_store_write_error(StoreWriteError error) {
  if (error.kind() == StoreWriteError::Kind::ConfirmLedgerGate) return *error.gate_error();
  // The kind test has to stand before the dereference: store_ is empty for every other kind, and
  // && stops before touching it.
  if (error.kind() == StoreWriteError::Kind::Store && is_tenant_refusal(*error.store_error())) {
    return DistillError::tenant_scope_required();
  }
  // From here the kind survives only as wording: a RowConflict arrives as "distillation pass
  // failed: IndexEntry row 'e2' already exists ...".
  return DistillError::pass(error.display());
}

DistillError fold_embed_persist_error(const EmbedPersistError& error) {
  // Same order as above: the store error is read only once the kind says StoreWrite.
  if (error.kind() == EmbedPersistError::Kind::StoreWrite && is_tenant_refusal(*error.store_error())) {
    return DistillError::tenant_scope_required();
  }
  return DistillError::pass(error.display());
}

}  // namespace rudivir::distill
