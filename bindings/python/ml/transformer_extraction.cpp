// The transformer extraction table and extract_transformer.
#include "ml/transformer_extraction.h"

#include <string>

#include "ml/decomposition.h"
#include "ml/estimator_extraction.h"
#include "ml/preprocessing.h"
#include "ml/py_estimator_adapter.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

struct TransformerRow {
  const char* name;
  TransformerStepFn make;  // null until the family builds the class
};

// The built-in transformer classes extraction accepts, in the order it tries
// them. A family whose class can be a step adds its row here, with a function of
// its own binding file that checks the instance and copies its settings into a
// new boxed transformer (decomposition: PCA; text: the vectorisers).
constexpr TransformerRow kRows[] = {
    {"StandardScaler", &standard_scaler_step},
    {"PCA", &pca_step_from_python},
};

}  // namespace

std::unique_ptr<ml::DynTransformer> extract_transformer(py::handle object) {
  for (const TransformerRow& row : kRows) {
    if (row.make == nullptr) continue;
    if (std::unique_ptr<ml::DynTransformer> step = row.make(object)) return step;
  }
  if (std::unique_ptr<ml::DynTransformer> adapter = py_transformer_from_object(object)) return adapter;
  const std::string name = type_name_or_unknown(object);
  throw_python(PyExc_TypeError,
               "Pipeline transformer steps must be a built-in transformer (e.g. StandardScaler, PCA) or a class "
               "registered via `rudivir.ml.register_estimator`. Got '" +
                   name + "'. Register a custom class with: `rudivir.ml.register_estimator(" + name +
                   ")` \xE2\x80\x94 the class must define fit(self, X, y=None) and transform(self, X).");
}

}  // namespace rudivir::python::ml_area
