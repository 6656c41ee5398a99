// The test hooks' door into _rudivir's private capsules: the function table a capsule
// attribute of the module holds, and the results of its calls as Python objects.
#pragma once

#include "toolkit/binding.h"

namespace rudivir::python {

// The table under `attribute` of rudivir._rudivir, checked against the capsule's `name`.
template <typename Api>
const Api& capsule_api(const char* attribute, const char* name) {
  py::object capsule = py::module_::import("rudivir._rudivir").attr(attribute);
  auto* found = static_cast<Api*>(PyCapsule_GetPointer(capsule.ptr(), name));
  if (found == nullptr) throw py::error_already_set();
  return *found;
}

// A capsule call's new reference, or its set error raised.
inline py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace rudivir::python
