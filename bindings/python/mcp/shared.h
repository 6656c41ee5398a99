// What the MCP binding files share: JSON across the boundary as text (Python's json
// module on one side, the engine's exact JSON text on the other), the one conversion of
// engine MCP errors into Python exceptions, and the canonical record objects the client
// returns.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "core/json_text.h"
#include "mcp/error.h"
#include "mcp/protocol/records.h"

namespace rudivir::python {

namespace py = pybind11;

// json.dumps(object) read by the engine's JSON reader. An exception of json.dumps
// propagates unchanged; text the reader refuses (NaN, Infinity) raises ValueError
// `prefix` + the reader's description.
core::JsonText py_to_json_text(py::handle object, std::string_view prefix);
// json.loads of the held text.
py::object json_text_to_py(const core::JsonText& json);
// json.loads of compact JSON text.
py::object json_to_py(std::string_view text);

// The Python exception of an engine MCP error: McpHttpError (status set, a RuntimeError
// of the same text as __cause__) for an HTTP status, RuntimeError for every other kind.
// Needs the interpreter lock.
py::object mcp_error_to_pyerr(const mcp::McpError& error);
[[noreturn]] void raise_mcp_error(const mcp::McpError& error);

// The canonical record objects, built from engine records without the constructors.
py::object tool_info_into_py(mcp::McpToolInfo info);
py::object resource_info_into_py(mcp::McpResourceInfo info);
py::object server_info_into_py(mcp::ServerInfo info);

// Value equality of a record class: an operand of another class answers NotImplemented,
// != negates the interpreter's ==, ordering stays undefined (TypeError), and instances
// are unhashable.
template <class Object, class Equal>
void define_value_equality(py::class_<Object>& cls, Equal equal) {
  cls.def(
      "__eq__",
      [equal](const Object& self, py::handle other) -> py::object {
        if (!py::isinstance<Object>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(equal(self, other.cast<const Object&>()));
      },
      py::arg("other"));
  cls.def(
      "__ne__",
      [](py::handle self, py::handle other) -> py::object {
        const int same = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        return py::bool_(same == 0);
      },
      py::arg("other"));
  cls.attr("__hash__") = py::none();  // a class that wants hashing sets its own after this
}

// The exception types of the MCP areas.
py::handle mcp_http_error_type();

// The prefix of every MCP exception type's qualified name.
inline constexpr const char* kMcpExceptionPrefix = "rudivir._rudivir.";

}  // namespace rudivir::python
