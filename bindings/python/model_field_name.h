// The column check that the database framework's model classes run on the tenant and
// row-classification columns they are given: a valid SQL identifier of at most 63
// bytes, refused with a ValueError that shows the name's fingerprint, never the name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rudivir::python {

// The refusal text for `name` under `label` ("tenant column", "row classification
// column"), or nothing when the name is accepted.
std::expected<void, std::string> model_field_name_refusal(std::string_view name, std::string_view label);

// Raises ValueError with the refusal text (interpreter lock held).
void check_model_field_name(std::string_view name, std::string_view label);

}  // namespace rudivir::python
