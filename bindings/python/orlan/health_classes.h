// The Python classes of the platform's operational health: component and report values,
// the health monitor and its settings, the orchestration probe flags and paths, and the
// background-service registry. Each instance owns its own engine object.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle component_health_type(pybind11::module_ module);
pybind11::handle health_report_type(pybind11::module_ module);
pybind11::handle health_monitor_config_type(pybind11::module_ module);
pybind11::handle health_monitor_type(pybind11::module_ module);
pybind11::handle k8s_probe_config_type(pybind11::module_ module);
pybind11::handle k8s_probe_state_type(pybind11::module_ module);
pybind11::handle background_service_registry_type(pybind11::module_ module);

}  // namespace rudivir::python
