// Python's own json module as the writer and reader of JSON-valued attributes, so a value
// is accepted exactly when json.dumps takes it (any key types it turns into text, tuples as
// lists) and comes back as json.loads builds it.
//
//   std::string text = py_json_dumps(value);   // json.dumps(value), default settings
//   py::object back = py_json_loads(text);
//
// Needs the interpreter lock; an exception raised by json passes through unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace rudivir::python {

std::string py_json_dumps(pybind11::handle object);
pybind11::object py_json_loads(std::string_view text);

}  // namespace rudivir::python
