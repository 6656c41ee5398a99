// Each function takes y_true and y_pred as one-dimensional float64 arrays, read
// in place; the metric runs without the interpreter lock, and an MlError
// becomes RuntimeError with its display text.
#include "metric_functions.h"

#include <expected>
#include <string_view>

#include "ml/arrays.h"
#include "ml/metrics/classification.h"
#include "ml/metrics/regression.h"
#include "ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

using Metric = std::expected<double, ml::MlError> (*)(ml::VectorView, ml::VectorView);

template <Metric F>
double pair_metric(py::handle y_true, py::handle y_pred) {
  const ArrayArg t = vector_arg("y_true", y_true);
  const ArrayArg p = vector_arg("y_pred", y_pred);
  std::expected<double, ml::MlError> result;
  {
    GilRelease unlocked;
    result = F(t.vector(), p.vector());
  }
  return unwrap_ml(std::move(result));
}

struct PairFunction {
  const char* name;
  double (*body)(py::handle, py::handle);
  const char* doc;
};

constexpr PairFunction kPairFunctions[] = {
    {"median_absolute_error", &pair_metric<&ml::median_absolute_error>,
     "Median of the absolute errors |y_true - y_pred|."},
    {"explained_variance_score", &pair_metric<&ml::explained_variance_score>,
     "1 - Var(y_true - y_pred) / Var(y_true); 0.0 when y_true is constant."},
    {"r2_score", &pair_metric<&ml::r2_score>,
     "Coefficient of determination R^2; 0.0 when y_true is constant."},
    {"mean_squared_log_error", &pair_metric<&ml::mean_squared_log_error>,
     "Mean of (ln(1 + y_true) - ln(1 + y_pred))^2; values must not be negative."},
    {"matthews_corrcoef", &pair_metric<&ml::matthews_corrcoef>, "Multi-class Matthews correlation coefficient."},
    {"cohen_kappa_score", &pair_metric<&ml::cohen_kappa_score>, "Cohen's kappa: agreement beyond chance."},
    {"jaccard_score", &pair_metric<&ml::jaccard_score>,
     "Binary Jaccard index, a value > 0.5 counting as positive."},
};

// Made once per process, so a second import of the module sees the same functions.
PyObject* g_functions[std::size(kPairFunctions) + 1] = {};

double balanced_accuracy(py::handle y_true, py::handle y_pred, py::handle adjusted) {
  const ArrayArg t = vector_arg("y_true", y_true);
  const ArrayArg p = vector_arg("y_pred", y_pred);
  const bool adjust = argument("adjusted", [&] { return extract_bool(adjusted); });
  std::expected<double, ml::MlError> result;
  {
    GilRelease unlocked;
    result = ml::balanced_accuracy_score(t.vector(), p.vector(), adjust);
  }
  return unwrap_ml(std::move(result));
}

}  // namespace

void add_metric_function(py::module_& module, const char* name) {
  DocOptions options;
  std::size_t i = 0;
  for (const PairFunction& f : kPairFunctions) {
    if (std::string_view(f.name) == name) {
      add_cached_function(g_functions[i], module, f.name, f.body, py::arg("y_true"), py::arg("y_pred"),
                          signature_doc(f.name, "y_true, y_pred", f.doc).c_str());
      return;
    }
    ++i;
  }
  if (std::string_view(name) != "balanced_accuracy_score") return;
  add_cached_function(g_functions[i], module, "balanced_accuracy_score", &balanced_accuracy, py::arg("y_true"),
                      py::arg("y_pred"), py::arg("adjusted") = py::bool_(false),
                      signature_doc("balanced_accuracy_score", "y_true, y_pred, adjusted=False",
                                    "Mean recall of the classes present in y_true; with adjusted, rescaled so\n"
                                    "that chance scores 0.")
                          .c_str());
}

}  // namespace rudivir::python::ml_area
