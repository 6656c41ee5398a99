// Result rows of the SQL client into engine values, guided by the model's field types
// where a column is a model field. Decoding never fails: what cannot be read is Null.
#pragma once

#include <expected>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "dudirar_evuvozaz/model.h"
#include "sql/rows.h"

namespace rudivir::dudirar_evuvozaz {

// One cell by its own kind: integer, text, float, boolean; NULL and binary are Null.
core::Value cell_to_value(const sql::SqlValue& cell);
// One cell as a field of that type reads it (Provenance looked through); a cell the type
// cannot take is decoded by its own kind.
core::Value decode_typed_cell(const sql::SqlValue& cell, const FieldType& type);

// The same by column name; a missing column is Null.
core::Value row_column_to_value(const sql::Row& row, std::string_view column);
core::Value decode_typed_column(const sql::Row& row, std::string_view column, const FieldType& type);

// A whole row of a model: decode_model_row in model_rows.h.

// The primary key an INSERT ... RETURNING gave back.
std::expected<core::Value, core::NodeError> decode_returned_id(const sql::Row& row, std::string_view pk_column,
                                                               const ModelDefinition& model);

}  // namespace rudivir::dudirar_evuvozaz
