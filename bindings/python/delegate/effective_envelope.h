// DelegateEffectiveEnvelopeSnapshot and delegate_effective_multi_role_envelope:
// a role-envelope chain, optionally narrowed by a task, composed into one envelope.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::delegate_area {

pybind11::handle delegate_effective_envelope_snapshot_type(pybind11::module_ module);
void add_effective_multi_role_envelope(pybind11::module_ module);

}  // namespace rudivir::python::delegate_area
