// The linear-model classes of rudivir.ml: least squares, ridge and elastic net,
// generalised linear models, logistic regression, SGD and the perceptron,
// Bayesian and robust regressors, each a boxed class over the engine's linear
// estimators.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the linear-model class `name` (appending it to __all__ and offering it to
// extraction); other names are left alone.
void add_linear_class(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
