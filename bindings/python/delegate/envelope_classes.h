// The envelope record classes: the governance constraint envelope, role and task
// envelopes, and the delegate envelope read as a checked tightening of a parent.
#pragma once

#include "delegate/audit_chain.h"
#include "qorv/constraint_envelope.h"
#include "record_class.h"
#include "zelk/effective_envelope.h"
#include "zelk/envelope_json.h"

namespace rudivir::python::delegate_area {

extern RecordClass<qorv::ConstraintEnvelope> zelk_envelope_class;
extern RecordClass<zelk::RoleEnvelope> role_envelope_class;
extern RecordClass<zelk::TaskEnvelope> task_envelope_class;

py::handle delegate_constraint_envelope_type(py::module_ module);
py::handle delegate_zelk_constraint_envelope_type(py::module_ module);
py::handle delegate_role_envelope_type(py::module_ module);
py::handle delegate_task_envelope_type(py::module_ module);

}  // namespace rudivir::python::delegate_area
