// QorvConstraintDimensions, QorvResourceLimits and QorvResourceConsumption: what an
// agent may do, how much it may consume (both by trust level, from the table the trust
// chain issues blocks with), and what one action consumed.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "qorv/action_tracker.h"
#include "qorv/ledger_entry.h"

namespace rudivir::python {

pybind11::handle qorv_constraint_dimensions_type(pybind11::module_ module);
pybind11::handle qorv_resource_limits_type(pybind11::module_ module);
pybind11::handle qorv_resource_consumption_type(pybind11::module_ module);

// The records held by arguments of the trust-chain classes; TypeError naming `name`.
qorv::ResourceLimits qorv_resource_limits_argument(pybind11::handle object, std::string_view name);
qorv::ResourceConsumption qorv_resource_consumption_argument(pybind11::handle object, std::string_view name);

}  // namespace rudivir::python
