// Rows: the result of a query, with column names and typed getters.
//
// Cells are stored row-major in one vector. Getters convert only where no
// information is lost: an integer reads as a bool when it is 0 or 1 (SQLite
// and MariaDB have no boolean column type) and as a double; text reads as
// blob bytes. Anything else, a NULL in a non-optional getter or an unknown
// column is a Decode error naming the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/error.h"
#include "sql/value.h"

namespace rudivir::sql {

class Rows;

class Row {
 public:
  Row(const Rows& rows, std::size_t index) noexcept : rows_(&rows), index_(index) {}

  std::size_t size() const noexcept;
  const SqlValue& operator[](std::size_t column) const noexcept;  // unchecked
  std::span<const SqlValue> values() const noexcept;

  // The cell by index or column name; Decode error when out of range/unknown.
  std::expected<const SqlValue*, SqlError> at(std::size_t column) const;
  std::expected<const SqlValue*, SqlError> at(std::string_view column) const;

  template <typename Key> std::expected<bool, SqlError> get_bool(Key k) const { return to_bool(at(k), k); }
  template <typename Key> std::expected<std::int64_t, SqlError> get_i64(Key k) const { return to_i64(at(k), k); }
  template <typename Key> std::expected<double, SqlError> get_double(Key k) const { return to_double(at(k), k); }
  template <typename Key> std::expected<std::string, SqlError> get_text(Key k) const { return to_text(at(k), k); }
  template <typename Key> std::expected<Blob, SqlError> get_blob(Key k) const { return to_blob(at(k), k); }

  // NULL reads as nullopt.
  template <typename Key> std::expected<std::optional<bool>, SqlError> get_opt_bool(Key k) const { return opt(at(k), k, &Row::to_bool<Key>); }
  template <typename Key> std::expected<std::optional<std::int64_t>, SqlError> get_opt_i64(Key k) const { return opt(at(k), k, &Row::to_i64<Key>); }
  template <typename Key> std::expected<std::optional<double>, SqlError> get_opt_double(Key k) const { return opt(at(k), k, &Row::to_double<Key>); }
  template <typename Key> std::expected<std::optional<std::string>, SqlError> get_opt_text(Key k) const { return opt(at(k), k, &Row::to_text<Key>); }
  template <typename Key> std::expected<std::optional<Blob>, SqlError> get_opt_blob(Key k) const { return opt(at(k), k, &Row::to_blob<Key>); }

 private:
  using Cell = std::expected<const SqlValue*, SqlError>;
  std::string column_label(std::size_t column) const;
  std::string column_label(std::string_view column) const { return std::string(column); }
  SqlError decode_error(std::string label, std::string_view wanted, const SqlValue& v) const;

  template <typename Key> std::expected<bool, SqlError> to_bool(Cell c, Key k) const {
    if (!c) return std::unexpected(std::move(c.error()));
    const SqlValue& v = **c;
    if (auto b = v.if_bool()) return *b;
    if (auto i = v.if_int(); i && (*i == 0 || *i == 1)) return *i == 1;
    return std::unexpected(decode_error(column_label(k), "bool", v));
  }
  template <typename Key> std::expected<std::int64_t, SqlError> to_i64(Cell c, Key k) const {
    if (!c) return std::unexpected(std::move(c.error()));
    const SqlValue& v = **c;
    if (auto i = v.if_int()) return *i;
    if (auto b = v.if_bool()) return *b ? 1 : 0;
    return std::unexpected(decode_error(column_label(k), "int", v));
  }
  template <typename Key> std::expected<double, SqlError> to_double(Cell c, Key k) const {
    if (!c) return std::unexpected(std::move(c.error()));
    const SqlValue& v = **c;
    if (auto d = v.if_double()) return *d;
    if (auto i = v.if_int()) return static_cast<double>(*i);
    return std::unexpected(decode_error(column_label(k), "double", v));
  }
  template <typename Key> std::expected<std::string, SqlError> to_text(Cell c, Key k) const {
    if (!c) return std::unexpected(std::move(c.error()));
    const SqlValue& v = **c;
    if (auto t = v.if_text()) return *t;
    return std::unexpected(decode_error(column_label(k), "text", v));
  }
  template <typename Key> std::expected<Blob, SqlError> to_blob(Cell c, Key k) const {
    if (!c) return std::unexpected(std::move(c.error()));
    const SqlValue& v = **c;
    if (auto b = v.if_blob()) return *b;
    if (auto t = v.if_text()) return Blob(t->begin(), t->end());
    return std::unexpected(decode_error(column_label(k), "blob", v));
  }
  template <typename Key, typename T>
  std::expected<std::optional<T>, SqlError> opt(Cell c, Key k,
                                                std::expected<T, SqlError> (Row::*conv)(Cell, Key) const) const {
    if (!c) return std::unexpected(std::move(c.error()));
    if ((*c)->is_null()) return std::optional<T>();
    auto r = (this->*conv)(c, k);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  const Rows* rows_;
  std::size_t index_;
};

class Rows {
 public:
  Rows() = default;
  Rows(Backend backend, std::vector<std::string> columns)
      : backend_(backend), columns_(std::move(columns)) {}

  Backend backend() const noexcept { return backend_; }
  const std::vector<std::string>& columns() const noexcept { return columns_; }
  std::optional<std::size_t> column_index(std::string_view name) const noexcept;

  std::size_t size() const noexcept { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  bool empty() const noexcept { return size() == 0; }
  Row operator[](std::size_t row) const noexcept { return Row(*this, row); }
  Row front() const noexcept { return Row(*this, 0); }
  Row back() const noexcept { return Row(*this, size() - 1); }

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return Row(*rows_, i_); }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { auto t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
   private:
    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Filled by the drivers: one call per cell, row by row.
  template <typename... Args>
  void push(Args&&... args) {
    cells_.emplace_back(std::forward<Args>(args)...);
  }
  void reserve_rows(std::size_t rows) { cells_.reserve(rows * columns_.size()); }
  // Takes over the cell storage of rows nobody needs any more (their cells are dropped,
  // the capacity kept), so reading batch after batch does not allocate anew each time.
  void reuse_storage(Rows&& spent) noexcept {
    cells_ = std::move(spent.cells_);
    cells_.clear();
  }

 private:
  friend class Row;
  Backend backend_ = Backend::Sqlite;
  std::vector<std::string> columns_;
  std::vector<SqlValue> cells_;
};

}  // namespace rudivir::sql
