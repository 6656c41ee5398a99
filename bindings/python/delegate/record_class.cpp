/*
 * Carries values between Python and the engine as JSON text, using Python's json module on one
 * side and the engine's reader and writer on the other.
 */
#include "record_class.h"

#include "core/json.h"
#include "errors.h"

namespace rudivir::python::delegate_area {

std::string record_class_doc(DocSet set, std::string_view engine_type) {
  std::string doc;
  if (set == DocSet::Spine) {
    doc = "Python wrapper for the spine `rudivir_delegate_types::";
    doc += engine_type;
    doc += "` value type.";
  } else {
    doc = "Python wrapper for the ZELK governance `";
    doc += engine_type;
    doc += "` value type (S2b trust-check input).";
  }
  return doc;
}

// Copies the text out, as the Python string it comes from is released on return.
std::string json_dumps(py::handle object) {
  py::object text = cached_module(PyModuleId::Json).attr("dumps")(object);
  return std::string(extract_str(text));
}

py::object json_loads(std::string_view text) { return cached_module(PyModuleId::Json).attr("loads")(to_py_str(text)); }

// Python-only shapes are lost on the way: a dict {1: "a"} arrives as {"1": "a"}.
core::Value py_to_json_value(py::handle object) {
  std::string text = json_dumps(object);
  auto value = core::read_json_value(text);
  if (!value) delegate_error.raise("value is not JSON-serializable: " + value.error().to_string());
  return std::move(*value);
}

py::object json_value_to_py(const core::Value& value) { return json_loads(core::to_json(value)); }

}  // namespace rudivir::python::delegate_area
