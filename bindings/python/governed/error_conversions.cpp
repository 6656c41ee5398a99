#include "governed/error_conversions.h"

#include <string>
#include <utility>

namespace rudivir::python {

namespace py = pybind11;

namespace {

constexpr const char* kGovernedRuntimeErrorDoc =
    "Raised when the governed agent runtime cannot be composed: the Delegate's genesis\n"
    "does not authorise it, a connector would write off the spine audit chain, or the\n"
    "runner already carries an outbound interceptor.";

ExceptionType governed_runtime_error_type{"GovernedRuntimeError", kGovernedRuntimeErrorDoc,
                                          [] { return PyExc_Exception; }};

py::object instance(PyObject* type, const std::string& message) {
  return py::reinterpret_borrow<py::object>(type)(py::str(message));
}

}  // namespace

ExceptionType& governed_runtime_error() { return governed_runtime_error_type; }

py::object delegate_composition_error_to_pyerr(delegate::GenesisError error) {
  std::string message = "delegate composition failed: ";
  message += error.message();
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
