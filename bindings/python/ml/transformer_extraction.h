// Transformer extraction: an owned, unfitted engine transformer from a Python
// object, for the steps of pipelines, column transformers and feature unions.
// Accepted are, in this order:
//   - instances of the built-in transformer classes of the table in
//     transformer_extraction.cpp (a new unfitted transformer with the object's
//     settings; whatever the object has fitted is not carried);
//   - instances of a class registered with register_py_estimator with transform
//     (or of a subclass of one), wrapped in an adapter that shares the instance.
// Anything else is TypeError "Pipeline transformer steps must be a built-in
// transformer (e.g. StandardScaler, PCA) or a class registered via
// `rudivir.ml.register_estimator`. Got '<type>'. ...".
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "ml/core/transformer.h"

namespace rudivir::python::ml_area {

// A new unfitted transformer with the settings of `object` when it is an
// instance of the row's class (subclasses count); null otherwise, with no error
// set. Interpreter lock held.
using TransformerStepFn = std::unique_ptr<ml::DynTransformer> (*)(pybind11::handle object);

// Interpreter lock held; raises the TypeError above.
std::unique_ptr<ml::DynTransformer> extract_transformer(pybind11::handle object);

}  // namespace rudivir::python::ml_area
