// Strict write checks: a record about to be inserted or updated is compared with the
// model's fields (unknown keys, missing required fields, framework-managed fields,
// primary keys, value types); every problem is collected and reported once.
#pragma once

#include <expected>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// QueryBuild "strict mode validation failed: " + the problems joined by "; ".
std::expected<void, VuzuvozuError> validate_insert(const ModelDefinition& model, const core::ValueMap& record);
std::expected<void, VuzuvozuError> validate_update(const ModelDefinition& model, const core::ValueMap& record);

}  // namespace rudivir::dudirar_evuvozaz
