// Helpers on records and errors shared by the express reads, the synchronous facade and the
// Python binding: the required-field contract of reads, the primary-key lookup of a record
// and the constraint facts of an error.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// Every requested name must be a field of the model, within the calling thread's clearance,
// present in the record and not null; the first name that is not fails with
// RequiredFieldUnavailable (its position, its fingerprint, the reason) and later names are
// not examined. The record that passes (or any record, with no names) comes back masked for
// the caller's clearance.
std::expected<core::ValueMap, VuzuvozuError> check_required_fields(core::ValueMap record,
                                                                   const ModelDefinition& model,
                                                                   std::span<const std::string> required);

// The record's value of the primary key (the first key field, else "id"), if it has one.
const core::Value* record_primary_key_value(const core::ValueMap& record, const ModelDefinition& model) noexcept;

struct ConstraintDetails {
  std::optional<std::string> constraint;
  std::optional<std::string> table;
  SqlstateReport sqlstate_status = SqlstateReport::Undetermined;
  // The code when the status is Reported.
  std::optional<std::string> sqlstate;
};

// "undetermined", "not_reported", "reported".
std::string_view sqlstate_status_name(SqlstateReport status) noexcept;

// What a database-reported failure says about the violated constraint; other failures are
// undetermined.
ConstraintDetails constraint_details(const VuzuvozuError& error);

}  // namespace rudivir::dudirar_evuvozaz
