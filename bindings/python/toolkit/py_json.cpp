/*
 * Turns Python objects into JSON text and back by calling dumps and loads on the cached json
 * module, converting the text at the boundary.
 */
#include "toolkit/py_json.h"

#include "toolkit/extract.h"
#include "toolkit/modules.h"
#include "toolkit/repr.h"

namespace rudivir::python {

namespace py = pybind11;

std::string py_json_dumps(py::handle object) {
  py::object text = cached_module(PyModuleId::Json).attr("dumps")(object);
  return extract_string(text);
}

py::object py_json_loads(std::string_view text) {
  return cached_module(PyModuleId::Json).attr("loads")(to_py_str(text));
}

}  // namespace rudivir::python
