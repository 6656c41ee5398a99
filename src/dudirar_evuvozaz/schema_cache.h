// The store of schema introspection results: the table list and, per table, column,
// index and detail metadata, each slot behind its own lock, with an optional time-to-live.
// The lookups that fill it belong to the schema inspector.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace rudivir::dudirar_evuvozaz {

class SchemaCache {
 public:
  using Clock = std::chrono::steady_clock;
  template <typename T>
  struct Stamped {
    T value;
    Clock::time_point at;
  };

  SchemaCache() = default;
  static SchemaCache with_ttl(std::chrono::nanoseconds ttl) {
    SchemaCache c;
    c.ttl_ = ttl;
    return c;
  }
  SchemaCache(SchemaCache&& other) noexcept : ttl_(other.ttl_) {
    tables_ = std::move(other.tables_);
    columns_ = std::move(other.columns_);
    indexes_ = std::move(other.indexes_);
    details_ = std::move(other.details_);
  }

  // Fresh while younger than the time-to-live (always, without one).
  bool fresh(Clock::time_point at) const noexcept { return !ttl_ || Clock::now() - at < *ttl_; }
  const std::optional<std::chrono::nanoseconds>& ttl() const noexcept { return ttl_; }

  std::optional<std::vector<std::string>> tables() const;
  void store_tables(std::vector<std::string> tables);
  std::optional<core::Value> columns(std::string_view table) const;
  void store_columns(std::string table, core::Value columns);
  std::optional<core::Value> indexes(std::string_view table) const;
  void store_indexes(std::string table, core::Value indexes);
  std::optional<core::Value> details(std::string_view table) const;
  void store_details(std::string table, core::Value details);

  // Forgets everything cached about the table and the table list, one lock at a time.
  void invalidate_table(std::string_view table);
  // Forgets everything, one lock at a time.
  void invalidate();

 private:
  using PerTable = std::map<std::string, Stamped<core::Value>, std::less<>>;
  std::optional<core::Value> lookup(const PerTable& map, std::mutex& mu, std::string_view table) const;

  mutable std::mutex tables_mu_, columns_mu_, indexes_mu_, details_mu_;
  std::optional<Stamped<std::vector<std::string>>> tables_;
  PerTable columns_, indexes_, details_;
  std::optional<std::chrono::nanoseconds> ttl_;
};

}  // namespace rudivir::dudirar_evuvozaz
