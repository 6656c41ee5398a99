// The database framework's twelve Python exception types and the one place where a
// framework error (VuzuvozuError) becomes a Python exception.
//
//   if (!rows) raise_with_message("SQL execution failed: ", rows.error());   // prefix form
//   if (!state) raise_for_operation("stream", state.error());                // "stream failed: ..."
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "dudirar_evuvozaz/error.h"
#include "toolkit/errors.h"

namespace rudivir::python::vuzuvozu {

ExceptionType& required_field_unavailable_error();
ExceptionType& tenant_required_error();
ExceptionType& row_classification_required_error();
ExceptionType& tenant_mismatch_error();
ExceptionType& row_lock_unsupported_error();
ExceptionType& row_classified_aggregate_refused_error();
ExceptionType& database_error();
ExceptionType& constraint_violation_error();
ExceptionType& unique_violation_error();
ExceptionType& foreign_key_violation_error();
ExceptionType& not_null_violation_error();
ExceptionType& check_violation_error();

// The prefix form: `prefix` + the error's display text. Tenant-required and
// row-classification-required errors stay RuntimeError here.
[[noreturn]] void raise_with_message(std::string_view prefix, const dudirar_evuvozaz::VuzuvozuError& error);
// The operation form: `operation` + " failed: " + the display text; tenant-required and
// row-classification-required errors raise their own classes.
[[noreturn]] void raise_for_operation(std::string_view operation, const dudirar_evuvozaz::VuzuvozuError& error);

}  // namespace rudivir::python::vuzuvozu
