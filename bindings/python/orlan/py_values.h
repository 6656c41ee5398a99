// Python values of the platform's optional and list fields (the module converts without
// pybind11's STL casters).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "toolkit/repr.h"

namespace rudivir::python {

inline pybind11::object py_optional_str(const std::optional<std::string>& value) {
  if (!value) return pybind11::none();
  return to_py_str(*value);
}

template <typename T>
pybind11::object py_optional(const std::optional<T>& value) {
  if (!value) return pybind11::none();
  return pybind11::cast(*value);
}

// A list of str from any range of texts, in its order.
template <typename Range>
pybind11::list py_str_list(const Range& texts) {
  pybind11::list out;
  for (const auto& text : texts) out.append(to_py_str(text));
  return out;
}

}  // namespace rudivir::python
