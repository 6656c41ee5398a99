// QorvVerdict and QorvHeldBehavior: enumerations whose members are shared instances
// set as class attributes, with integer values, text forms and exact parsing.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/verdict.h"

namespace rudivir::python {

pybind11::handle qorv_verdict_type(pybind11::module_ module);
pybind11::handle qorv_held_behavior_type(pybind11::module_ module);

// The shared member instances (after registration).
pybind11::object qorv_verdict_member(qorv::QorvVerdict verdict);
pybind11::object qorv_held_behavior_member(qorv::HeldBehavior behavior);

// The members held by arguments of the trust-chain classes; TypeError naming `name`.
qorv::QorvVerdict qorv_verdict_argument(pybind11::handle object, std::string_view name);
qorv::HeldBehavior qorv_held_behavior_argument(pybind11::handle object, std::string_view name);

}  // namespace rudivir::python
