// The Python AuditAnchor class: one canonical audit-anchor entry, parsed from its
// canonical JSON or handed over by other binding areas.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "audit_anchor/anchor.h"

namespace rudivir::python {

pybind11::handle audit_anchor_type(pybind11::module_ module);

// A new Python AuditAnchor holding `entry` (after registration).
pybind11::object make_audit_anchor(audit_anchor::CanonicalAnchorEntry entry);

// A copy of the anchor input an AuditAnchor instance (or subclass instance) holds, for the
// engine to record; any other object raises TypeError with the note naming `name`.
audit_anchor::ConformanceVectorInput audit_anchor_record(std::string_view name, pybind11::handle object);

}  // namespace rudivir::python
