// Small governance value classes of the database framework: the classification
// migration window, the typed reasons of refused required-field reads, the tenant
// context and the query interceptor built from it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <set>
#include <string>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle migration_window_type(py::module_ module);
py::handle required_field_reason_type(py::module_ module);
py::handle tenant_context_type(py::module_ module);
// QueryInterceptor: a copy of a tenant context that rewrites SQL text for its tenant.
py::handle query_interceptor_type(py::module_ module);

// The one cached member of RequiredFieldUnavailableReason for a reason number (0 to 5).
py::object required_field_reason_member(std::uint8_t reason);

// None or a ClassificationMigrationWindow argument: its model names.
std::set<std::string> migration_window_arg(const char* name, py::handle value);

}  // namespace rudivir::python::vuzuvozu
