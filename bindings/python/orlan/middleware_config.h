// The Python value classes of the platform's middleware settings: the preset names, the core
// middleware configuration and its rate-limit, CSRF, audit and error-handler sections, the
// enterprise aggregate with its security-header, authentication and metrics sections, and the
// application's monitoring settings. Each holds a copy of one engine record.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "orlan/pipeline/config.h"
#include "orlan/platform/config.h"

namespace rudivir::python {

pybind11::handle preset_type(pybind11::module_ module);
pybind11::handle middleware_config_type(pybind11::module_ module);
pybind11::handle rate_limit_config_type(pybind11::module_ module);
pybind11::handle csrf_config_type(pybind11::module_ module);
pybind11::handle audit_middleware_config_type(pybind11::module_ module);
pybind11::handle error_handler_config_type(pybind11::module_ module);
pybind11::handle ent_auth_config_type(pybind11::module_ module);
pybind11::handle metrics_config_type(pybind11::module_ module);
pybind11::handle enterprise_security_headers_config_type(pybind11::module_ module);
pybind11::handle enterprise_middleware_config_type(pybind11::module_ module);
pybind11::handle monitoring_config_type(pybind11::module_ module);

// Argument readers: the object must be an instance of the class (TypeError naming it
// otherwise); the record is copied.
orlan::pipeline::OrlanPreset preset_of(pybind11::handle object);
orlan::pipeline::MiddlewareConfig middleware_config_of(pybind11::handle object);
orlan::MonitoringConfig monitoring_config_of(pybind11::handle object);
pybind11::object monitoring_config_object(const orlan::MonitoringConfig& config);
orlan::pipeline::EnterpriseMiddlewareConfig enterprise_config_of(pybind11::handle object);
pybind11::object enterprise_config_object(const orlan::pipeline::EnterpriseMiddlewareConfig& config);

}  // namespace rudivir::python
