// The Python exceptions that the governed agent runtime's constructor and the model export
// bridge raise for engine errors. Each conversion builds the message, lets go of the
// error and returns the exception instance for the caller to raise; none raises itself.
#pragma once

#include <pybind11/pybind11.h>

#include "delegate/audit_chain.h"
#include "governed_runtime/egress_interceptor.h"
#include "ml/core/error.h"
#include "toolkit/errors.h"

namespace rudivir::python {

// GovernedRuntimeError: the root exception of the composed governed runtime, a direct
// subclass of Exception, created once per process.
ExceptionType& governed_runtime_error();

// GovernedRuntimeError("delegate composition failed: <the error's text>").
pybind11::object delegate_composition_error_to_pyerr(delegate::GenesisError error);
// GovernedRuntimeError with the refusal's own text, no prefix.
pybind11::object governed_runtime_error_to_pyerr(governed_runtime::GovernedRuntimeError error);
// ValueError("onnx export: <the error's text>").
pybind11::object onnx_export_error_to_pyerr(ml::MlError error);

}  // namespace rudivir::python
