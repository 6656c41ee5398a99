// The Python classes of the ML engine: ModelRegistry, InferenceServer, MlEngine,
// MlWorkflow, ModelVisualizer, OnnxBridge, OnnxMetadata, DriftMonitor and
// FeatureStore (module rudivir.ml).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// The add step of the registration table's rows for these classes.
void add_engine_class(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
