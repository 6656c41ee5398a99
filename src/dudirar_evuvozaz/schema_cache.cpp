/*
 * Keeps schema introspection results in memory and hands them back while they are younger than the
 * optional time-to-live. Each store call stamps its value with the current time, and the read
 * methods check that stamp through fresh(). The table list and the three per-table maps each have
 * their own mutex, and no method holds two of them at once, so there is no lock order to keep.
 */
#include "dudirar_evuvozaz/schema_cache.h"

namespace rudivir::dudirar_evuvozaz {

std::optional<std::vector<std::string>> SchemaCache::tables() const {
  std::lock_guard lock(tables_mu_);
  if (!tables_ || !fresh(tables_->at)) return std::nullopt;
  return tables_->value;
}

void SchemaCache::store_tables(std::vector<std::string> tables) {
  std::lock_guard lock(tables_mu_);
  tables_ = Stamped<std::vector<std::string>>{std::move(tables), Clock::now()};
}

// Shared by the three per-table getters; the mutex passed in must be the one that guards the map
// passed in. A missing entry and an expired one both give nullopt, and the expired one stays in
// the map until a store replaces it or an invalidation drops it.
std::optional<core::Value> SchemaCache::lookup(const PerTable& map, std::mutex& mu, std::string_view table) const {
  std::lock_guard lock(mu);
  auto it = map.find(table);
  if (it == map.end() || !fresh(it->second.at)) return std::nullopt;
  return it->second.value;
}

std::optional<core::Value> SchemaCache::columns(std::string_view table) const {
  return lookup(columns_, columns_mu_, table);
}
std::optional<core::Value> SchemaCache::indexes(std::string_view table) const {
  return lookup(indexes_, indexes_mu_, table);
}
std::optional<core::Value> SchemaCache::details(std::string_view table) const {
  return lookup(details_, details_mu_, table);
}

void SchemaCache::store_columns(std::string table, core::Value columns) {
  std::lock_guard lock(columns_mu_);
  columns_.insert_or_assign(std::move(table), Stamped<core::Value>{std::move(columns), Clock::now()});
}
void SchemaCache::store_indexes(std::string table, core::Value indexes) {
  std::lock_guard lock(indexes_mu_);
  indexes_.insert_or_assign(std::move(table), Stamped<core::Value>{std::move(indexes), Clock::now()});
}
void SchemaCache::store_details(std::string table, core::Value details) {
  std::lock_guard lock(details_mu_);
  details_.insert_or_assign(std::move(table), Stamped<core::Value>{std::move(details), Clock::now()});
}

// Between two drops another thread can still read the old entry from a map not yet reached.
void SchemaCache::invalidate_table(std::string_view table) {
  auto drop = [&](PerTable& map, std::mutex& mu) {
    std::lock_guard lock(mu);
    if (auto it = map.find(table); it != map.end()) map.erase(it);
  };
  drop(columns_, columns_mu_);
  drop(indexes_, indexes_mu_);
  drop(details_, details_mu_);
  std::lock_guard lock(tables_mu_);
  tables_.reset();
}

void SchemaCache::invalidate() {
  auto clear = [](PerTable& map, std::mutex& mu) {
    std::lock_guard lock(mu);
    map.clear();
  };
  {
    // The inner block releases this lock before the maps are cleared.
    std::lock_guard lock(tables_mu_);
    tables_.reset();
  }
  clear(columns_, columns_mu_);
  clear(indexes_, indexes_mu_);
  clear(details_, details_mu_);
}

}  // namespace rudivir::dudirar_evuvozaz
