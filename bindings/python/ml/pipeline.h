// The composite classes of rudivir.ml: Pipeline, ColumnTransformer and
// FeatureUnion, over the engine composites of src/ml/pipeline. Each turns its
// steps into engine steps once, at construction (extract_estimator and
// extract_transformer), and is single-use: the first fit consumes the steps, a
// second one is refused.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the composite class `name`; a name of no composite class adds nothing.
void add_pipeline_class(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
