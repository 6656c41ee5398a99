// Estimator extraction: an owned, unfitted engine Estimator from a Python object,
// for the operations that take estimators from Python (pipelines, searches, the
// one-vs-rest wrappers, the inference server). Accepted are, in this order:
//   - instances of the built-in classes of the extraction table (a copy of their
//     unfitted estimator, independent of the object: its fitted model is not
//     carried), table rows filled as the families add their classes;
//   - instances of classes added by add_extraction_class (the test hooks' probes);
//   - instances of a class registered with register_py_estimator, or of a subclass
//     of one, wrapped in a PyEstimatorAdapter that shares the instance.
// Anything else is TypeError "Pipeline final estimator must be a built-in
// supervised estimator or a class registered via `rudivir.ml.register_estimator`.
// Got '<type>'. ...".
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ml/core/estimator.h"
#include "ml/core/transformer.h"

namespace rudivir::python::ml_area {

// A new unfitted copy of the object's estimator (ownership to the caller), or null
// with the Python error set.
using CloneEstimatorFn = ml::Estimator* (*)(PyObject* object) noexcept;

// Fills the row of the extraction table named `name` with the class's type
// object; names outside the table are ignored. A family's add step calls it for
// each class it adds.
void offer_for_extraction(std::string_view name, PyObject* type, CloneEstimatorFn clone);

// Appends a class after the table's rows.
void add_extraction_class(PyObject* type, CloneEstimatorFn clone);

// Interpreter lock held; raises the TypeError above.
std::unique_ptr<ml::Estimator> extract_estimator(pybind11::handle object);

// The __name__ of the object's type, or "<unknown>" when that lookup fails (for
// the refusals of extraction).
std::string type_name_or_unknown(pybind11::handle object);

// The door through which the test hooks module reaches extraction: a capsule under
// the module attribute below, holding this table.
struct MlFrameCapi {
  std::uint64_t version;  // 1
  // 0, or -1 with the Python error set.
  int (*add_extraction_class)(PyObject* type, CloneEstimatorFn clone);
  // A new owned estimator, or null with the Python error set.
  ml::Estimator* (*extract)(PyObject* object);
  // A new owned transformer adapter over a registered Python class, or null (an
  // error set only when one was raised).
  ml::DynTransformer* (*extract_py_transformer)(PyObject* object);
};
inline constexpr const char* kMlFrameCapiAttr = "_ml_frame_capi";
inline constexpr const char* kMlFrameCapsule = "rudivir._rudivir._ml_frame_capi";

void add_ml_frame_capsule(pybind11::module_& module);

}  // namespace rudivir::python::ml_area
