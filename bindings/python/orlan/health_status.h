// The Python HealthStatus class: the tri-state health value (healthy, degraded with a
// reason, unhealthy with a reason) of health reports, components and plugin health.
// Equality only; there is no order between the states.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "orlan/health_monitor.h"

namespace rudivir::python {

pybind11::handle health_status_type(pybind11::module_ module);

// A new HealthStatus holding `status`.
pybind11::object health_status_object(orlan::MonitorHealth status);

// The status a HealthStatus argument holds (a copy); TypeError naming HealthStatus for
// any other object.
orlan::MonitorHealth health_status_of(pybind11::handle object);

// The compact text form plugin health reports use: "healthy", "degraded:" + reason,
// "unhealthy:" + reason (no blank after the colon, unlike str()).
std::string health_status_plugin_text(const orlan::MonitorHealth& status);

}  // namespace rudivir::python
