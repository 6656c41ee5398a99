// The governed loop's settings and its verdict policy from Python: QorvGovernedTaodConfig
// (a value holder), QorvStrictEnforcer (only AutoApproved passes; Flagged becomes
// Blocked) with its decision log, and QorvHoldQueue (a read-only window on pending holds).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_governed_taod_config_type(pybind11::module_ module);
pybind11::handle qorv_strict_enforcer_type(pybind11::module_ module);
pybind11::handle qorv_hold_queue_type(pybind11::module_ module);

}  // namespace rudivir::python
