#include "distill/landing.h"

#include <set>

#include "core/json.h"
#include "core/record.h"
#include "distill/internal/blocking.h"
#include "dudirar_evuvozaz/async.h"
#include "dudirar_evuvozaz/provenance/store.h"
#include "sql/error.h"

namespace rudivir::distill {
namespace dz = dudirar_evuvozaz;

namespace {

// JSON columns come back parsed; what this side writes is their text.
bool same_column(const core::Value& stored, const core::Value& written) {
  if (stored == written) return true;
  if (!written.is_string() || !(stored.is_array() || stored.is_object())) return false;
  auto parsed = core::read_json_value(*written.as_str());
  return parsed && *parsed == stored;
}

}  // namespace

std::expected<void, StoreWriteError> write_or_verify_row(dz::VuzuvozuTransaction& tx, const dz::ModelDefinition& model,
                                                         std::string_view row_id, std::optional<std::string_view> tenant,
                                                         core::ValueMap row) {
  auto present = tx.read(model, core::Value(row_id), tenant);
  if (!present) return std::unexpected(StoreWriteError::store(std::move(present.error())));
  if (!*present) {
    if (auto made = tx.create(model, std::move(row), tenant); !made) {
      return std::unexpected(StoreWriteError::store(std::move(made.error())));
    }
    return {};
  }
  for (const auto& [column, value] : row) {
    const core::Value* stored = (*present)->get(column);
    if (!stored || !same_column(*stored, value)) {
      return std::unexpected(StoreWriteError::row_conflict(model.name(), std::string(row_id)));
    }
  }
  return {};
}

std::expected<std::vector<std::string>, StoreWriteError> merge_chunk_refs(const core::ValueMap& present,
                                                                          const std::vector<std::string>& chunk_ids) {
  std::set<std::string> merged(chunk_ids.begin(), chunk_ids.end());
  if (const core::Value* refs = present.get("chunk_refs")) {
    if (auto text = refs->as_str()) {
      auto old = core::record_from_json<std::vector<std::string>>(*text);
      if (!old) return std::unexpected(StoreWriteError::json_column(old.error().to_string()));
      merged.insert(old->begin(), old->end());
    } else if (const auto* items = refs->as_array()) {
      // The store hands JSON columns back parsed: the same array, already read.
      for (const auto& item : *items) {
        auto s = item.as_str();
        if (!s) return std::unexpected(StoreWriteError::json_column("chunk_refs element is not a string: " + item.debug()));
        merged.emplace(*s);
      }
    }
  }
  return std::vector<std::string>(merged.begin(), merged.end());
}

namespace {

struct LandingModels {
  const dz::ModelDefinition& index_entry;
  const dz::ModelDefinition& chunk;
  const dz::ModelDefinition& anchor;
};

// Whether a failed landing met a row another landing committed after this one read its
// key: the store refused the insert as a duplicate key.
bool lost_insert_race(const StoreWriteError& error) noexcept {
  const auto& store = error.store_error();
  if (error.kind() != StoreWriteError::Kind::Store || !store) return false;
  if (store->constraint_kind() == dz::ConstraintKind::Unique) return true;
  // MariaDB reports every integrity failure as SQLSTATE 23000; its driver tells them apart.
  const auto& driver = store->driver_error();
  return driver && driver->kind() == sql::SqlErrorKind::UniqueViolation;
}

// Whether the database ended a landing's transaction to break a deadlock with another
// landing (on MariaDB two landings that read one new anchor as absent both hold the gap
// and then both insert): it was rolled back whole, and may run again.
bool lost_lock_race(const StoreWriteError& error) noexcept {
  const auto& store = error.store_error();
  if (error.kind() != StoreWriteError::Kind::Store || !store) return false;
  const auto& driver = store->driver_error();
  const auto& state = driver && driver->sqlstate() ? driver->sqlstate() : store->sqlstate();
  return state && (*state == "40001" || *state == "40P01");
}

// One attempt: every row of the plan in one transaction, committed.
std::expected<void, StoreWriteError> land_in_transaction(dz::Express& store, const LandingPlan& plan,
                                                         std::optional<std::string_view> tenant,
                                                         const LandingModels& models) {
  // Rows are read back before they are written: the write lock is taken at the start.
  auto tx = store.transaction({.writes = true});
  if (!tx) return std::unexpected(StoreWriteError::store(std::move(tx.error())));
  // An anchor row is read, merged and written back: where rows can be locked it stays
  // locked until the end, so two landings that share an anchor merge one after the other
  // (SQLite's write lock, taken at the start, already orders them).
  const bool lock_anchors = store.engine().dialect() != dz::Dialect::Sqlite;
  // Any failure below drops the transaction unfinished, which rolls it back.
  for (const auto& write : plan.index_entries) {
    auto row = index_entry_row(write);
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto ok = write_or_verify_row(*tx, models.index_entry, write.id, tenant, std::move(*row)); !ok) {
      (void)tx->rollback();
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (const auto& write : plan.chunks) {
    auto row = chunk_row(write);
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto ok = write_or_verify_row(*tx, models.chunk, write.id, tenant, std::move(*row)); !ok) {
      (void)tx->rollback();
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (const auto& write : plan.anchors) {
    auto row = anchor_row(write);
    if (!row) return std::unexpected(std::move(row.error()));
    auto present = tx->read(models.anchor, core::Value(std::string_view(write.id)), tenant, lock_anchors);
    if (!present) {
      (void)tx->rollback();
      return std::unexpected(StoreWriteError::store(std::move(present.error())));
    }
    if (*present) {
      auto merged = merge_chunk_refs(**present, write.chunk_refs);
      if (!merged) {
        (void)tx->rollback();
        return std::unexpected(std::move(merged.error()));
      }
      auto refs = json_string_list(*merged);
      if (!refs) return std::unexpected(std::move(refs.error()));
      row->insert("chunk_refs", std::move(*refs));
      if (auto ok = tx->upsert(models.anchor, std::move(*row), tenant); !ok) {
        (void)tx->rollback();
        return std::unexpected(StoreWriteError::store(std::move(ok.error())));
      }
    } else if (auto ok = tx->create(models.anchor, std::move(*row), tenant); !ok) {
      (void)tx->rollback();
      return std::unexpected(StoreWriteError::store(std::move(ok.error())));
    }
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(StoreWriteError::store(std::move(ok.error())));
  return {};
}

}  // namespace

std::expected<LandingCounts, StoreWriteError> land_plan_rows(dz::Express& store, const LandingPlan& plan) {
  const std::optional<std::string_view> tenant =
      plan.tenant ? std::optional<std::string_view>(*plan.tenant) : std::nullopt;
  if (plan.tenant && dz::provenance::tenant_is_blank(tenant)) {
    return std::unexpected(StoreWriteError::store(dz::VuzuvozuError::tenant_required("IndexEntry")));
  }
  auto index_model = store.find_model("IndexEntry");
  if (!index_model) return std::unexpected(StoreWriteError::store(std::move(index_model.error())));
  auto chunk_model = store.find_model("Chunk");
  if (!chunk_model) return std::unexpected(StoreWriteError::store(std::move(chunk_model.error())));
  auto anchor_model = store.find_model("AccountabilityAnchor");
  if (!anchor_model) return std::unexpected(StoreWriteError::store(std::move(anchor_model.error())));
  if (auto admitted = store.check_reservoir(); !admitted) {
    return std::unexpected(StoreWriteError::store(std::move(admitted.error())));
  }
  const LandingModels models{**index_model, **chunk_model, **anchor_model};

  // Two landings of rows with the same keys at once (the same ingest confirmed twice side
  // by side, or two ingests sharing an anchor): where the store only makes the later
  // insert wait for the earlier commit, that insert then fails as a duplicate key. The
  // landing runs again, finds the committed rows and verifies them, as it would have had it
  // started after the other one. Each retry follows a commit of another landing, so a
  // few suffice; a duplicate key that persists is reported. So is a landing the database
  // rolled back to break a deadlock with another.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto landed = land_in_transaction(store, plan, tenant, models);
    if (landed) break;
    if (attempt == kAttempts || !(lost_insert_race(landed.error()) || lost_lock_race(landed.error()))) {
      return std::unexpected(std::move(landed.error()));
    }
  }
  // Committed: a failed notification is still reported, and a retry finds every row equal.
  for (std::string_view model : {"IndexEntry", "Chunk", "AccountabilityAnchor"}) {
    if (auto ok = store.invalidate_cache_for_model(model, tenant); !ok) {
      return std::unexpected(StoreWriteError::store(std::move(ok.error())));
    }
  }
  return LandingCounts{plan.index_entries.size(), plan.chunks.size(), plan.anchors.size()};
}

boost::asio::awaitable<std::expected<LandingCounts, StoreWriteError>> land_durable_writes(
    std::shared_ptr<ConfirmLedger> ledger, std::string principal, LandingPlan plan, dz::Express store) {
  auto entry = ledger->confirm(plan.ingest_id, principal);
  if (!entry) co_return std::unexpected(StoreWriteError::confirm_ledger_gate(std::move(entry.error())));
  if (entry->disposition != Disposition::Confirmed) {
    co_return std::unexpected(StoreWriteError::not_confirmed(plan.ingest_id, entry->disposition));
  }
  auto pending = internal::run_store_call(
      [store = std::move(store), plan = std::move(plan)]() mutable { return land_plan_rows(store, plan); });
  auto landed = co_await std::move(pending);
  if (!landed) co_return std::unexpected(StoreWriteError::store(dz::async_wait_error(landed.error())));
  co_return std::move(*landed);
}

}  // namespace rudivir::distill
