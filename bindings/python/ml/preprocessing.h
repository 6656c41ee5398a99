// The preprocessing classes of rudivir.ml (scalers, feature transforms, encoders,
// imputers) and the train_test_split function, added by name from the ML
// registration table.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "ml/core/transformer.h"

namespace rudivir::python::ml_area {

// Adds the preprocessing class `name`; a name of no preprocessing class adds nothing.
void add_preprocessing_class(pybind11::module_& module, const char* name);
void add_train_test_split(pybind11::module_& module, const char* name);

// A pipeline step with the settings of a StandardScaler instance (subclasses
// count), nothing fitted carried; null for any other object.
std::unique_ptr<ml::DynTransformer> standard_scaler_step(pybind11::handle object);

}  // namespace rudivir::python::ml_area
