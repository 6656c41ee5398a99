// What the agent-to-agent binding files share: JSON across the boundary (json.dumps read
// strictly on the way in, the engine's values on the way out), the exception types with
// their attributes, the conversion of validation refusals and of client errors into them,
// and the record objects built from engine records.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>
#include <vector>

#include "a2a/error.h"
#include "a2a/records.h"
#include "core/json_text.h"

namespace rudivir::python::a2a_area {

namespace py = pybind11;

// json.dumps(object) read strictly: NaN and the infinities raise ValueError "value is
// not JSON-serializable: ..."; an exception of json.dumps propagates unchanged.
core::JsonText a2a_py_to_json(py::handle object);
// None, bool, int (within i64; a larger integer becomes the nearest float), float, str,
// list and dict with its keys in ascending order, at every level.
py::object a2a_json_to_py(const core::JsonText& value);
// The state spelled exactly `text`; else ValueError naming the nine spellings.
a2a::TaskState a2a_parse_task_state(std::string_view text);

// The wire names of the refused-read reasons, in the order of RequiredFieldUnavailableReason.
inline constexpr std::string_view kDisclosureReasons[] = {
    "UNKNOWN_FIELD", "MISSING_VALUE", "NULL_VALUE", "CLEARANCE_ABSENT", "CLEARANCE_UNVERIFIED", "INSUFFICIENT_CLEARANCE"};

// The exception types (created on first use).
py::handle validation_error_type();
py::handle transport_error_type();
py::handle disclosure_error_type();
py::handle disclosure_metadata_error_type();
py::handle conformance_error_type();

// A refusal of the wire validators as A2AValidationError with its `violations`.
py::object a2a_validation_error(const a2a::A2aError& error);
// Any A2A error of the client as the exception the client raises (see client.cpp).
py::object a2a_client_error_to_pyerr(const a2a::A2aError& error);
// Raises an exception instance built above.
[[noreturn]] void raise_instance(py::object exception);

// The `parts` argument of the constructors: a sequence (not a str) of A2APart.
std::vector<a2a::Part> extract_a2a_parts(py::handle parts);

// New record objects holding the given records.
py::object message_into_py(a2a::Message message);
py::object task_into_py(a2a::Task task);
// The record held by an A2AMessage or A2ATask object; nothing for any other object.
std::optional<a2a::Message> message_of(py::handle object);
std::optional<a2a::Task> task_of(py::handle object);

// The class objects, created on first use.
py::handle task_state_type(py::module_ module);
py::handle part_type(py::module_ module);
py::handle message_type(py::module_ module);
py::handle artifact_type(py::module_ module);
py::handle task_status_type(py::module_ module);
py::handle task_type(py::module_ module);
py::handle client_type(py::module_ module);

// The four validation functions, added to the module in their order.
void add_record_functions(py::module_ module);

}  // namespace rudivir::python::a2a_area
