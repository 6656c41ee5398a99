// The value classes the express operations take: FilterCondition, AggregateOp,
// AggregateSpec and WriteScope, and the list arguments made of them. Each is fixed at
// construction; an operation copies what it needs, so one object serves many calls.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/query.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle filter_condition_type(py::module_ module);
py::handle aggregate_op_type(py::module_ module);
py::handle aggregate_spec_type(py::module_ module);
py::handle write_scope_type(py::module_ module);

// Condition list: None (absent) or a sequence, not a str, of FilterCondition; TypeError
// naming `name` otherwise.
std::optional<std::vector<dudirar_evuvozaz::FilterCondition>> filters_arg(const char* name, py::handle value);
// The same, None refused.
std::vector<dudirar_evuvozaz::FilterCondition> required_filters_arg(const char* name, py::handle value);
// Spec list: a sequence of AggregateSpec.
std::vector<dudirar_evuvozaz::AggregateSpec> specs_arg(const char* name, py::handle value);
// A WriteScope (or subclass), copied; TypeError naming `name` otherwise.
dudirar_evuvozaz::WriteScope write_scope_arg(const char* name, py::handle value);

}  // namespace rudivir::python::vuzuvozu
