/*
 * Turns engine errors into Python exception instances. Two of the conversions share the
 * GovernedRuntimeError type held here and the third uses the built-in ValueError, but they differ
 * only in type and prefix: each finishes in instance(), which calls the Python type with the text.
 */
#include "governed/error_conversions.h"

#include <string>
#include <utility>

namespace rudivir::python {

namespace py = pybind11;

namespace {

constexpr const char* kGovernedRuntimeErrorDoc =
    "Root exception for the composed governed runtime.\n"
    "\n"
    "Raised when composing a GovernedAgentRuntime fails closed: a genesis-proof\n"
    "specification-version mismatch, a split-ledger connector, or a supplied Agent or\n"
    "LlmClient that already carries its own governance interceptor (a second verdict\n"
    "authority cannot govern the same runtime, and the caller's engine is refused rather\n"
    "than silently discarded). A governed runtime is never built without its egress\n"
    "interceptor, so this is the typed surface of every construction-time refusal.";

ExceptionType governed_runtime_error_type{"GovernedRuntimeError", kGovernedRuntimeErrorDoc,
                                          [] { return PyExc_Exception; }};

// Calling the type runs Python code, so the interpreter lock must be held. If the call itself
// fails, pybind11 throws that error instead of returning an instance.
py::object instance(PyObject* type, const std::string& message) {
  return py::reinterpret_borrow<py::object>(type)(py::str(message));
}

}  // namespace

ExceptionType& governed_runtime_error() { return governed_runtime_error_type; }

py::object delegate_composition_error_to_pyerr(delegate::GenesisError error) {
  std::string message = "delegate composition failed: ";
  message += error.message();
  // The text is already copied into the message, so the error can be emptied before the exception
  // is constructed.
  error = {};
  return instance(governed_runtime_error_type.get(), message);
}

py::object governed_runtime_error_to_pyerr(governed_runtime::GovernedRuntimeError error) {
  const std::string message = std::move(error.message);
  return instance(governed_runtime_error_type.get(), message);
}

py::object onnx_export_error_to_pyerr(ml::MlError error) {
  std::string message = "onnx export: ";
  message += error.to_string();
  return instance(PyExc_ValueError, message);
}

}  // namespace rudivir::python
