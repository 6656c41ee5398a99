// The reporting side of value validation: short previews of values in messages, and
// the rewriting that keeps a failed validation from disclosing a classified field.
#pragma once

#include <string>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// null, true, -5, 1.5, "text", "first 30 bytes...", or the debug text of bytes, arrays
// and objects.
std::string short_value_preview(const core::Value& value);

// Errors of classified fields (effective level above Public) lose their field name,
// message and preview: "<classified integer> failed range validation" under the field
// "<classified>". Counts them in classified_field_count.
void mask_classified_validation_errors(const ModelDefinition& model, ValidationErrors& report);

}  // namespace rudivir::dudirar_evuvozaz
