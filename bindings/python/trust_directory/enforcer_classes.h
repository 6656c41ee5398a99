// The Python strict enforcer and the value classes around checks (context,
// detailed verdict, check records and diagnostics, action results, held-action
// settings, posture requests, intersection results), with the intersection and
// diagnostics module functions.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle strict_enforcer_type(pybind11::module_ module);
pybind11::handle verdict_detail_type(pybind11::module_ module);
pybind11::handle enforcement_context_type(pybind11::module_ module);
pybind11::handle check_record_type(pybind11::module_ module);
pybind11::handle action_result_type(pybind11::module_ module);
pybind11::handle held_behavior_type(pybind11::module_ module);
pybind11::handle posture_transition_request_type(pybind11::module_ module);
pybind11::handle intersection_result_type(pybind11::module_ module);
pybind11::handle constraint_diagnostics_type(pybind11::module_ module);

// intersect_constraints and analyze_constraints.
void add_enforcer_functions(pybind11::module_ module);

}  // namespace rudivir::python
