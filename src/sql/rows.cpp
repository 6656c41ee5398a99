/*
 * Looks up cells of a query result by position or by column name. A Row holds only a pointer to
 * its Rows and a row number, so it must not outlive or be used across a move of that Rows. Both
 * at() overloads check first, then go through the unchecked operator[].
 */
#include "sql/rows.h"

#include <fmt/format.h>

namespace rudivir::sql {

std::size_t Row::size() const noexcept { return rows_->columns_.size(); }

const SqlValue& Row::operator[](std::size_t column) const noexcept {
  // Row-major: with 3 columns, row 2, column 1 is cell 2 * 3 + 1 = 7.
  return rows_->cells_[index_ * rows_->columns_.size() + column];
}

std::span<const SqlValue> Row::values() const noexcept {
  return std::span<const SqlValue>(rows_->cells_).subspan(index_ * size(), size());
}

std::expected<const SqlValue*, SqlError> Row::at(std::size_t column) const {
  if (column >= size())
    return std::unexpected(SqlError(SqlErrorKind::Decode, rows_->backend_,
                                    fmt::format("column index {} out of range ({} columns)", column, size())));
  return &(*this)[column];
}

std::expected<const SqlValue*, SqlError> Row::at(std::string_view column) const {
  auto i = rows_->column_index(column);
  if (!i)
    return std::unexpected(
        SqlError(SqlErrorKind::Decode, rows_->backend_, fmt::format("no column named `{}`", column)));
  return &(*this)[*i];
}

std::string Row::column_label(std::size_t column) const {
  return column < size() ? rows_->columns_[column] : std::to_string(column);
}

SqlError Row::decode_error(std::string label, std::string_view wanted, const SqlValue& v) const {
  return SqlError(SqlErrorKind::Decode, rows_->backend_,
                  fmt::format("column `{}` holds {}, expected {}", label,
                              v.is_null() ? std::string_view("NULL") : sql_type_name(v.type()), wanted));
}

std::optional<std::size_t> Rows::column_index(std::string_view name) const noexcept {
  // Exact, case-sensitive match; of two columns with the same name the first wins.
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return i;
  return std::nullopt;
}

}  // namespace rudivir::sql
