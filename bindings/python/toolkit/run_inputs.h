// The inputs dict of a run started from Python, as the engine map py_dict_to_json_object
// makes of it (the same map, or the same error). A program that passes one small dict run
// after run (a fixed set of fields, a loop over one request) gets a copy of the map made for
// it before, once the dict is found to hold just what that map holds: the copy shares the
// map's nested containers (frozen, as a run's inputs are anyway) instead of building them.
// Needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include "core/value.h"

namespace rudivir::python {

namespace py = pybind11;

// `dict` is a dict (or subclass).
core::ValueMap py_run_inputs(py::handle dict);

}  // namespace rudivir::python
