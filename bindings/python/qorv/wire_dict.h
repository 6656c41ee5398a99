// Reading a trust record's wire dict: the engine's normalised text written straight from
// the dict's objects where that is certain, otherwise json.dumps and the JSON reader,
// so that every error keeps its text (json.dumps' own exceptions pass through).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/json_text.h"
#include "toolkit/binding.h"
#include "toolkit/dumps_text.h"

namespace rudivir::python::qorv_area {

// `read` takes either a core::JsonText (already normalised) or the dict's JSON text.
template <class Read>
auto read_wire_dict(py::handle data, Read&& read) {
  argument("data", [&] { (void)extract_dict(data); });
  std::string text;
  if (normalised_json_text(data.ptr(), text)) return read(core::JsonText::from_normalised(std::move(text)));
  py::object dumped = cached_module(PyModuleId::Json).attr("dumps")(data);
  return read(extract_str(dumped));
}

}  // namespace rudivir::python::qorv_area
