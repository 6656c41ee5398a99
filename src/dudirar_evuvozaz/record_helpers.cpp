/*
 * Checks a record against the fields a caller insists on, masks what the caller may not see, and
 * extracts key and constraint facts for reporting. The clearance verdict is taken once per check,
 * so the field tests and the final masking work from the same rank. Constraint facts come either
 * from the error itself or from the driver error it carries, and stay undetermined when neither
 * has them.
 */
#include "dudirar_evuvozaz/record_helpers.h"

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

// The rank alone decides access; the verdict's state only selects the reason once access is
// refused. A field of level 2 against rank 1 gives InsufficientClearance when the verdict is
// Verified, but ClearanceAbsent when there is none.
std::optional<RequiredFieldUnavailableReason> clearance_reason(const FieldDef& field, ClearanceVerdict verdict) {
  if (static_cast<std::uint8_t>(effective_field_level(field)) <= verdict.resolved_rank()) return std::nullopt;
  switch (verdict.state()) {
    case ClearanceVerdict::State::Absent: return RequiredFieldUnavailableReason::ClearanceAbsent;
    case ClearanceVerdict::State::Unverified: return RequiredFieldUnavailableReason::ClearanceUnverified;
    case ClearanceVerdict::State::Verified: break;
  }
  return RequiredFieldUnavailableReason::InsufficientClearance;
}

// The field name enters the error only as a fingerprint; the index lets the caller find which
// requested name failed.
VuzuvozuError unavailable(const ModelDefinition& model, std::size_t index, const std::string& name,
                          RequiredFieldUnavailableReason reason) {
  return VuzuvozuError::required_field_unavailable(model.name(), index, classified_fingerprint(name), reason);
}

}  // namespace

std::expected<core::ValueMap, VuzuvozuError> check_required_fields(core::ValueMap record,
                                                                   const ModelDefinition& model,
                                                                   std::span<const std::string> required) {
  const ClearanceVerdict verdict = current_clearance_verdict();
  const std::uint8_t rank = verdict.resolved_rank();
  if (required.empty()) {
    // With no names there is nothing to verify, and a model without classified fields has nothing
    // to mask, so the record is handed back as it came.
    if (!model_has_classified_fields(model)) return record;
    return mask_record_for_clearance(model.name(), model.fields(), std::move(record), rank);
  }
  if (model.fields().empty()) {
    return std::unexpected(unavailable(model, 0, required[0], RequiredFieldUnavailableReason::UnknownField));
  }
  // An empty row answers for the first name only: nothing after it could be present either.
  const std::size_t checked = record.empty() ? 1 : required.size();
  for (std::size_t i = 0; i < checked; ++i) {
    const FieldDef* field = model.field_by_name(required[i]);
    if (!field) return std::unexpected(unavailable(model, i, required[i], RequiredFieldUnavailableReason::UnknownField));
    // Clearance is tested before the value is looked up, so a caller without it gets the same
    // reason whether the value is missing, null or set.
    if (auto reason = clearance_reason(*field, verdict)) {
      return std::unexpected(unavailable(model, i, required[i], *reason));
    }
    const core::Value* value = record.get(required[i]);
    if (!value) return std::unexpected(unavailable(model, i, required[i], RequiredFieldUnavailableReason::MissingValue));
    if (value->is_null()) {
      return std::unexpected(unavailable(model, i, required[i], RequiredFieldUnavailableReason::NullValue));
    }
  }
  return mask_record_for_clearance(model.name(), model.fields(), std::move(record), rank);
}

// A null pointer means the record has no such entry; a key stored as null still gives a pointer,
// to a null value. Don't use the pointer after the record is changed or destroyed.
const core::Value* record_primary_key_value(const core::ValueMap& record, const ModelDefinition& model) noexcept {
  if (record.empty()) return nullptr;
  return record.get(model.primary_key_name());
}

std::string_view sqlstate_status_name(SqlstateReport status) noexcept {
  switch (status) {
    case SqlstateReport::NotReported: return "not_reported";
    case SqlstateReport::Reported: return "reported";
    case SqlstateReport::Undetermined: break;
  }
  return "undetermined";
}

ConstraintDetails constraint_details(const VuzuvozuError& error) {
  ConstraintDetails out;
  if (error.kind() == ErrorKind::ConstraintViolation) {
    out.constraint = error.constraint();
    out.table = error.table();
    out.sqlstate_status = error.sqlstate_report();
    if (out.sqlstate_status == SqlstateReport::Reported) out.sqlstate = error.sqlstate();
    return out;
  }
  // The driver error is tested for presence before it is dereferenced. One that the server did not
  // report says nothing about a constraint, so the defaults are returned.
  if (error.kind() != ErrorKind::Database || !error.driver_error() || !error.driver_error()->server_reported()) {
    return out;
  }
  const sql::SqlError& driver = *error.driver_error();
  // The table stays unset on this path; only a ConstraintViolation fills it.
  out.constraint = driver.constraint();
  if (driver.sqlstate()) {
    out.sqlstate_status = SqlstateReport::Reported;
    out.sqlstate = driver.sqlstate();
  } else {
    out.sqlstate_status = SqlstateReport::NotReported;
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
