// ErrorEnhancer (an error message explained: context, a fix suggestion and how it was
// chosen) and StrictMode (pre-flight checks of a write payload against a model, and a
// process-wide flag that gates nothing), and DebugAgent (operations explained and dry-run
// without executing them, errors diagnosed, schema health checked).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle strict_mode_type(py::module_ module);
py::handle error_enhancer_type(py::module_ module);
py::handle debug_agent_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
