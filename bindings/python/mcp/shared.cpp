/*
 * Moves JSON between Python and the engine through Python's json module, and turns engine MCP
 * errors into Python exceptions. Outgoing objects are written by json.dumps and then read by the
 * engine's parser; text coming back goes through json.loads. For errors, mcp_error_to_pyerr builds
 * the exception object and raise_mcp_error throws that same object, so returned and raised errors
 * look alike. Everything here calls into the interpreter and needs its lock.
 */
#include "mcp/shared.h"

#include <string>

#include "toolkit/binding.h"

namespace rudivir::python {

namespace {

ExceptionType mcp_http_error{
    "McpHttpError",
    "Raised when an MCP server answers with a non-success HTTP status.\n"
    "\n"
    "`status` (int) carries the HTTP status so that a caller can tell an expired session\n"
    "(404 after a session id was issued: redo the handshake), a refused authentication\n"
    "(401, 403: authenticate again) and a server failure (5xx: retry) apart. The message\n"
    "never carries the endpoint URL. Subclasses RuntimeError, so existing\n"
    "`except RuntimeError` handlers keep working.",
    [] { return PyExc_RuntimeError; }, kMcpExceptionPrefix};

}  // namespace

py::handle mcp_http_error_type() { return mcp_http_error.handle(); }

core::JsonText py_to_json_text(py::handle object, std::string_view prefix) {
  py::object text = cached_module(PyModuleId::Json).attr("dumps")(object);
  // The parser reads a view into `text`, which must stay alive until parse returns.
  auto parsed = core::JsonText::parse(extract_str(text));
  if (!parsed) {
    std::string message(prefix);
    message += parsed.error().to_string();
    throw_python(PyExc_ValueError, message);
  }
  return std::move(*parsed);
}

py::object json_to_py(std::string_view text) {
  return cached_module(PyModuleId::Json).attr("loads")(to_py_str(text));
}

py::object json_text_to_py(const core::JsonText& json) { return json_to_py(json.text()); }

py::object mcp_error_to_pyerr(const mcp::McpError& error) {
  const std::string message = error.message();
  if (error.kind() != mcp::McpErrorKind::Http) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(to_py_str(message));
  }
  py::object exception = mcp_http_error_type()(to_py_str(message));
  try {
    exception.attr("status") = py::int_(error.status());
  } catch (py::error_already_set& failed) {
    // The failure of setting the attribute is what the caller sees, caused by the
    // McpHttpError it could not complete.
    py::object raised = failed.value();
    // PyException_SetCause steals the reference to the cause, hence release() here and below.
    PyException_SetCause(raised.ptr(), exception.release().ptr());
    return raised;
  }
  py::object cause = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(to_py_str(message));
  PyException_SetCause(exception.ptr(), cause.release().ptr());
  return exception;
}

void raise_mcp_error(const mcp::McpError& error) {
  py::object exception = mcp_error_to_pyerr(error);
  // PyErr_SetObject takes its own reference, and error_already_set then picks up the pending
  // error, so the two calls must stay in this order.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace rudivir::python
