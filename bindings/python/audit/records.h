// The value classes of the audit log: AuditEventType, AuditEntry, AuditRetentionAction,
// AuditRetentionPolicy and LegalHold, plus the verdict and report classes
// ChainVerificationResult and AuditComplianceReport. Each object owns a copy of its
// engine record; none refers back to a log.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/audit_log/audit_entry.h"
#include "core/audit_log/chain_verification.h"
#include "core/audit_log/compliance_report.h"
#include "core/timestamp.h"

namespace rudivir::python::audit {

pybind11::handle event_type_type(pybind11::module_ module);
pybind11::handle entry_type(pybind11::module_ module);
pybind11::handle retention_action_type(pybind11::module_ module);
pybind11::handle retention_policy_type(pybind11::module_ module);
pybind11::handle legal_hold_type(pybind11::module_ module);
pybind11::handle verification_result_type(pybind11::module_ module);
pybind11::handle compliance_report_type(pybind11::module_ module);

// New Python objects holding copies (after registration).
pybind11::object make_entry(core::AuditEntry entry);
pybind11::object make_legal_hold(core::LegalHold hold);
pybind11::object make_verification_result(core::ChainVerificationResult result);
pybind11::object make_compliance_report(core::AuditComplianceReport report);

// Copies out of arguments; TypeError naming `name` when the object is not an
// instance of the class.
core::AuditEventType event_type_argument(pybind11::handle object, const char* name);
core::AuditRetentionPolicy retention_policy_item(pybind11::handle object);
core::LegalHold legal_hold_argument(pybind11::handle object, const char* name);

// RFC 3339 in UTC with "+00:00" and a fraction only when it is not zero.
std::string python_timestamp(const core::Timestamp& t);

}  // namespace rudivir::python::audit
