/*
 * Converts between Python objects and engine JSON values by way of JSON text, and checks float
 * seconds before they become a duration. Both object conversions share the same path: plain JSON
 * first, then text, then the engine's parser, with unwrap handling a failed parse.
 */
#include "toolkit/json_values.h"

#include <utility>

#include "core/float_format.h"
#include "core/json.h"
#include "toolkit/convert.h"
#include "toolkit/dict_walk.h"
#include "toolkit/errors.h"
#include "toolkit/extract.h"

namespace rudivir::python {

namespace py = pybind11;

// The plain-JSON conversion follows exactly the order of tries above; its text is read
// back into the engine's normalised form.
core::JsonText py_object_to_json_value(py::handle object) {
  return unwrap(core::JsonText::parse(to_json(py_any_to_plain_json(object))));
}

core::Value py_object_to_value(py::handle object) {
  return unwrap(core::read_json_value(to_json(py_any_to_plain_json(object))));
}

std::map<std::string, core::JsonText, std::less<>> py_dict_to_json_map(py::handle dict) {
  std::map<std::string, core::JsonText, std::less<>> map;
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
    // The key is extracted before its value is converted, so a key that is not a str raises
    // without its value being touched.
    std::string key_text(extract_str(py::handle(key)));
    map.insert_or_assign(std::move(key_text), py_object_to_json_value(py::handle(value)));
  });
  return map;
}

py::object json_value_to_py_object(const core::JsonText& json) {
  // The stored text is parsed anew on each call, so every result is built separately.
  return json_value_to_py(unwrap(core::read_json_value(json.text())));
}

core::Duration secs_to_duration(std::string_view name, double secs) {
  // An empty result means secs was rejected; control then reaches throw_python, which must not
  // return, as no value follows it.
  if (auto d = core::duration_from_secs_f64(secs)) return *d;
  std::string message(name);
  message += " must be a finite, non-negative duration value representable as a Duration (got ";
  core::append_display_float(message, secs);
  message += ')';
  throw_python(PyExc_ValueError, message);
}

}  // namespace rudivir::python
