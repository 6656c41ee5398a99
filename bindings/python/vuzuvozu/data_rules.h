// The data-rule classes of the database framework: field validators and their error
// record, the validation layer with its cross-field rule record, and the retention
// policies, verdicts and enforcer.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle validation_layer_type(py::module_ module);
py::handle field_validation_error_type(py::module_ module);
py::handle email_validator_type(py::module_ module);
py::handle url_validator_type(py::module_ module);
py::handle uuid_validator_type(py::module_ module);
py::handle phone_validator_type(py::module_ module);
py::handle length_validator_type(py::module_ module);
py::handle range_validator_type(py::module_ module);
py::handle pattern_validator_type(py::module_ module);
py::handle cross_field_rule_type(py::module_ module);

py::handle retention_policy_type(py::module_ module);
py::handle retention_action_type(py::module_ module);
py::handle retention_enforcer_type(py::module_ module);
py::handle model_retention_policy_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
