// The process-wide registry of estimator classes written in Python: a user's
// class registered with register_py_estimator is accepted wherever the engine
// takes an estimator (or a transformer) from Python, through the adapters of
// py_estimator_adapter.h. Entries are keyed by the class's identity and hold a
// strong reference to it, so an identity seen as registered is always that class
// (a freed class's id reused by another never reads as registered).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace rudivir::python::ml_area {

// One byte per registered class; the values are the ones the engine reports.
enum class RegistrationKind : std::uint8_t {
  PredictAndTransform = 0,
  PredictOnly = 1,
  TransformOnly = 2,
};

// The kind stored for exactly this class object, or none.
std::optional<RegistrationKind> registry_kind_of(PyObject* cls);
// The kind of an instance's class or, failing that, of the first registered class
// of its __mro__. Interpreter lock held.
std::optional<RegistrationKind> lookup_registered_kind(pybind11::handle instance);

// Adds one of the module functions register_py_estimator, unregister_py_estimator
// and registered_estimator_ids.
void add_py_estimator_function(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
