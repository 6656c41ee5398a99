// The add steps of estimator classes for the ML registration table: bind the
// class's type object in the module (appending to __all__) and, for the classes
// that extraction accepts, fill their row of the extraction table.
//
//   {"LinearRegression", Row::Class, &add_boxed<kLinearRegressionSpec>},
#pragma once

#include "ml/concrete_class.h"
#include "ml/estimator_class.h"
#include "ml/estimator_extraction.h"
#include "toolkit/module_add.h"

namespace rudivir::python::ml_area {

template <const ClassSpec& Spec>
void add_boxed(pybind11::module_& module, const char* name) {
  pybind11::handle type = boxed_class<Spec>();
  add_to_module(module, name, type);
  offer_for_extraction(name, type.ptr(), &clone_boxed_estimator);
}

// A concrete class that extraction accepts names its own clone function, as the
// second template argument (so that the step stays a two-argument function).
template <const auto& Def, CloneEstimatorFn Clone = nullptr>
void add_concrete(pybind11::module_& module, const char* name) {
  pybind11::handle type = concrete_class<Def>();
  add_to_module(module, name, type);
  if constexpr (Clone != nullptr) offer_for_extraction(name, type.ptr(), Clone);
}

}  // namespace rudivir::python::ml_area
