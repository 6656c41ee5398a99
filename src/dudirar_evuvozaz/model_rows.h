// Rows read back for a model: the raw cells of the SQL client turned into the values the
// model's field types promise (0/1 as booleans, JSON text as objects), and the key of a row
// just inserted. The generated nodes and the transaction share them.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// One cell decoded by the field's declared type; a cell the type cannot read stays as read.
core::Value decode_field_value(const FieldType& type, core::Value raw);

// Every declared field of the model, decoded; `omit` (the tenant column under a tenant
// scope) is left out. Columns the model does not declare are dropped.
core::ValueMap decode_model_row(const ModelDefinition& model, const RawRow& row,
                                std::optional<std::string_view> omit = std::nullopt);

// Every column of the row: those naming a field decoded by its type, the others as read.
core::ValueMap row_to_value_map(const ModelDefinition& model, const RawRow& row);

}  // namespace rudivir::dudirar_evuvozaz
