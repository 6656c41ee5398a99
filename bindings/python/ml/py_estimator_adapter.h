// PyEstimatorAdapter (and PyTransformerAdapter, its twin for pipeline steps): an instance of a registered Python class (py_estimator_registry.h)
// presented to the engine as an ml::Estimator. Its operations may be called on any
// thread: each takes the interpreter lock itself. The arrays it hands to Python are
// fresh float64 copies, so the user's code never sees (or changes) the caller's
// buffers. It reports itself as a regressor and as serial-only: cross-validation
// and search run its fits on the calling thread, in order. Clones share the one
// Python instance.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "ml/core/estimator.h"
#include "ml/core/transformer.h"

namespace rudivir::python::ml_area {

// An adapter over `instance` when its class (or one in its __mro__) is registered
// with predict; null otherwise (no error). Interpreter lock held.
std::unique_ptr<ml::Estimator> py_estimator_from_object(pybind11::handle instance);

// A transformer adapter over `instance` when its class is registered with
// transform: fit (with y when given) must return an object with transform(),
// whose result must be a two-dimensional float array. Null otherwise.
std::unique_ptr<ml::DynTransformer> py_transformer_from_object(pybind11::handle instance);

}  // namespace rudivir::python::ml_area
