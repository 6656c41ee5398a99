/*
 * Turns database cells into core values, either by the cell's own type or guided by the declared
 * field type. Typed decoding of ordinary reads is lenient: a cell that does not fit its field
 * falls back to the untyped conversion. Decoding the id returned by an insert is strict for the
 * field kinds it lists and reports an error instead.
 */
#include "dudirar_evuvozaz/row_decode.h"

#include <fmt/format.h>

#include "dudirar_evuvozaz/error.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz {

using K = FieldType::Kind;

// The switch on the cell's type picks the matching accessor, which is why its result is
// dereferenced unchecked. Types without a case become a default Value.
core::Value cell_to_value(const sql::SqlValue& cell) {
  switch (cell.type()) {
    case sql::SqlType::Int: return core::Value(*cell.if_int());
    case sql::SqlType::Text: return core::Value(std::string_view(*cell.if_text()));
    case sql::SqlType::Double: return core::Value(*cell.if_double());
    case sql::SqlType::Bool: return core::Value(*cell.if_bool());
    default: return core::Value();
  }
}

// Dispatches on the base kind of the declared type and accepts close storage forms: an integer 3
// in a Float field becomes 3.0, and an integer 1 in a Boolean field becomes true.
core::Value decode_typed_cell(const sql::SqlValue& cell, const FieldType& type) {
  switch (type.base().kind()) {
    case K::Text:
    case K::Timestamp:
    case K::Json:
    case K::Uuid:
    case K::Vector:
      if (const auto* t = cell.if_text()) return core::Value(std::string_view(*t));
      break;
    case K::Float:
      if (const auto* d = cell.if_double()) return core::Value(*d);
      if (const auto* i = cell.if_int()) return core::Value(static_cast<double>(*i));
      break;
    case K::Boolean:
      if (const auto* b = cell.if_bool()) return core::Value(*b);
      if (const auto* i = cell.if_int()) return core::Value(*i != 0);
      break;
    // Integer and Provenance land here. A boolean cell becomes 1 or 0; a text cell matches neither
    // test and is kept as text by the fallback below.
    default:
      if (const auto* i = cell.if_int()) return core::Value(*i);
      if (const auto* b = cell.if_bool()) return core::Value(std::int64_t{*b ? 1 : 0});
      break;
  }
  return cell_to_value(cell);
}

// A failed column lookup yields a default Value rather than an error, so callers can't tell it
// from a cell whose type has no conversion.
core::Value row_column_to_value(const sql::Row& row, std::string_view column) {
  auto cell = row.at(column);
  return cell ? cell_to_value(**cell) : core::Value();
}

core::Value decode_typed_column(const sql::Row& row, std::string_view column, const FieldType& type) {
  auto cell = row.at(column);
  return cell ? decode_typed_cell(**cell, type) : core::Value();
}

// Uses the key's declared kind when the model knows the column; otherwise, or for a kind without a
// case, it goes on to the untyped attempts at the end.
std::expected<core::Value, core::NodeError> decode_returned_id(const sql::Row& row, std::string_view pk_column,
                                                               const ModelDefinition& model) {
  auto failed = [](sql::SqlError e) {
    // The log-safe text must be built before the error is moved into from_driver on the return
    // line.
    const std::string safe = sql::log_safe_error(e);
    return core::NodeError::execution_failed("failed to decode inserted id from RETURNING: " + safe,
                                             VuzuvozuError::from_driver(std::move(e)).display());
  };
  if (const FieldDef* f = model.field_by_name(pk_column)) {
    switch (f->field_type.kind()) {
      case K::Text:
      case K::Timestamp:
      case K::Json:
      case K::Uuid:
      case K::Vector: {
        auto t = row.get_text(pk_column);
        if (!t) return std::unexpected(failed(std::move(t.error())));
        return core::Value(std::string_view(*t));
      }
      case K::Boolean: {
        auto b = row.get_bool(pk_column);
        if (!b) return std::unexpected(failed(std::move(b.error())));
        return core::Value(*b);
      }
      case K::Provenance: {
        // Provenance keys may be integers or text, so the integer is tried first; if both fail,
        // the error of the text attempt is the one returned.
        if (auto i = row.get_i64(pk_column)) return core::Value(*i);
        auto t = row.get_text(pk_column);
        if (!t) return std::unexpected(failed(std::move(t.error())));
        return core::Value(std::string_view(*t));
      }
      case K::Float: {
        auto d = row.get_double(pk_column);
        if (!d) return std::unexpected(failed(std::move(d.error())));
        return core::Value(*d);
      }
      case K::Integer: {
        auto i = row.get_i64(pk_column);
        if (!i) return std::unexpected(failed(std::move(i.error())));
        return core::Value(*i);
      }
    }
  }
  // Without a usable declared kind the first successful read wins, in the order integer, text,
  // double. The individual driver errors are dropped and one message names the column.
  if (auto i = row.get_i64(pk_column)) return core::Value(*i);
  if (auto t = row.get_text(pk_column)) return core::Value(std::string_view(*t));
  if (auto d = row.get_double(pk_column)) return core::Value(*d);
  return std::unexpected(core::NodeError::execution_failed(fmt::format(
      "failed to decode primary key '{}' from RETURNING row: could not decode as integer, text, or float", pk_column)));
}

}  // namespace rudivir::dudirar_evuvozaz
