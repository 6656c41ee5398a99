// The conversions of the agent record classes: any Python object to an engine JSON value
// and back, and float seconds to a duration argument.
//
// py_object_to_json_value tries, in order: None; bool (and NumPy's bool); an integer
// through __index__ within signed 64 bits; anything float() accepts, NaN and the
// infinities becoming null (so larger ints become floats); str; list; dict with str keys
// (TypeError otherwise); anything else (tuples, sets, ...) becomes its str() text.
//
//   core::JsonText result = py_object_to_json_value(obj);
//   py::object back = json_value_to_py_object(result);   // dict keys in ascending order
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/json_text.h"
#include "core/value.h"

namespace rudivir::python {

core::JsonText py_object_to_json_value(pybind11::handle object);
core::Value py_object_to_value(pybind11::handle object);
// A dict's entries converted one by one; a non-str key raises TypeError "'<type>' object
// is not an instance of 'str'".
std::map<std::string, core::JsonText, std::less<>> py_dict_to_json_map(pybind11::handle dict);

// Objects become dicts with their keys in ascending order; integers beyond the signed
// 64-bit range become floats.
pybind11::object json_value_to_py_object(const core::JsonText& json);

// ValueError "<name> must be a finite, non-negative duration value representable as a
// Duration (got <secs>)" for a negative, non-finite or too large value; otherwise rounded
// to the nearest nanosecond.
core::Duration secs_to_duration(std::string_view name, double secs);

}  // namespace rudivir::python
