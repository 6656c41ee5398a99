// Each function takes y_true and its second array as one-dimensional float64
// arrays, read in place; the metric runs without the interpreter lock, and an
// MlError becomes RuntimeError with its display text.
#include "metric_functions.h"

#include <cstdint>
#include <expected>
#include <string_view>

#include "ml/arrays.h"
#include "ml/metrics/classification.h"
#include "ml/metrics/ranking.h"
#include "ml/metrics/regression.h"
#include "ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

using Metric = std::expected<double, ml::MlError> (*)(ml::VectorView, ml::VectorView);
using Count = double (*)(ml::VectorView, ml::VectorView) noexcept;

template <Metric F>
double pair_metric(py::handle y_true, py::handle second, const char* second_name) {
  // Both conversions handle Python objects and so come before the lock is released. t and p
  // outlive the metric call, since the views given to F refer to their data.
  const ArrayArg t = vector_arg("y_true", y_true);
  const ArrayArg p = vector_arg(second_name, second);
  // Declared outside the block so that the outcome survives it.
  std::expected<double, ml::MlError> result;
  {
    // Covers the metric alone: the closing brace takes the lock back before unwrap_ml, which may
    // have to raise a Python error.
    GilRelease unlocked;
    result = F(t.vector(), p.vector());
  }
  return unwrap_ml(std::move(result));
}

// The binary counts at 0.5, which never fail.
template <Count F>
double count_metric(py::handle y_true, py::handle y_pred) {
  const ArrayArg t = vector_arg("y_true", y_true);
  const ArrayArg p = vector_arg("y_pred", y_pred);
  // Needs no inner block: locals are destroyed in reverse order, so the lock is taken back before
  // p and t go, and a plain double leaves no error to raise. Declared ahead of the arrays, it
  // would break that order.
  GilRelease unlocked;
  return F(t.vector(), p.vector());
}

// The second argument's name, as the keyword and in conversion errors.
enum class Second : std::uint8_t { Pred, Prob, Decision, Score };
// Indexed by the value of Second, so the order must match the enumerators: Second::Decision is 2
// and gives y_decision.
constexpr const char* kSecondNames[] = {"y_pred", "y_prob", "y_decision", "y_score"};

// Fixes the second argument's name at compile time, which leaves the two-handle signature that
// PairFunction::body requires.
template <Metric F, Second S>
double named_pair(py::handle y_true, py::handle second) {
  return pair_metric<F>(y_true, second, kSecondNames[static_cast<int>(S)]);
}

// Has exactly the type Count asks for, noexcept included, and can so be a template argument of
// count_metric. An exception leaving it would end the process.
double f1_body(ml::VectorView t, ml::VectorView p) noexcept { return ml::f1_score(t, p); }

struct PairFunction {
  const char* name;
  // Takes bare handles, so converting the arrays and wording the errors stays with vector_arg and
  // not with pybind11's casters.
  double (*body)(py::handle, py::handle);
  // Names the keyword, while the S inside named_pair names the array in conversion errors, so the
  // two must agree in each row. count_metric has y_pred built in, so its rows take Second::Pred.
  Second second;
  const char* doc;
};

// A row's position is also its slot in g_functions, whose size follows the table, so a new row
// needs no other edit. Inserting one shifts the later slots, which is harmless as they are filled
// at run time.
constexpr PairFunction kPairFunctions[] = {
    {"accuracy_score", &named_pair<&ml::accuracy_score, Second::Pred>, Second::Pred,
     "Accuracy: fraction of correct predictions.\n\n"
     "Two labels are equal when they differ by less than 1e-10."},
    {"precision_score", &count_metric<&ml::precision_at_half>, Second::Pred,
     "Precision: tp / (tp + fp).\n\n"
     "Binary, a value > 0.5 counting as positive; 0.0 without predicted positives.\n"
     "Pairs are read up to the shorter array."},
    {"recall_score", &count_metric<&ml::recall_at_half>, Second::Pred,
     "Recall: tp / (tp + fn).\n\n"
     "Binary, a value > 0.5 counting as positive; 0.0 without true positives.\n"
     "Pairs are read up to the shorter array."},
    {"f1_score", &count_metric<&f1_body>, Second::Pred,
     "F1 score: harmonic mean of precision and recall.\n\n"
     "Binary, a value > 0.5 counting as positive; 0.0 when both are 0."},
    {"r2_score", &named_pair<&ml::r2_score, Second::Pred>, Second::Pred,
     "R^2 (coefficient of determination) score.\n\n0.0 when y_true is constant."},
    {"mean_squared_error", &named_pair<&ml::mean_squared_error, Second::Pred>, Second::Pred,
     "Mean squared error."},
    {"mean_absolute_error", &named_pair<&ml::mean_absolute_error, Second::Pred>, Second::Pred,
     "Mean absolute error."},
    {"root_mean_squared_error", &named_pair<&ml::root_mean_squared_error, Second::Pred>, Second::Pred,
     "Root mean squared error (RMSE)."},
    {"median_absolute_error", &named_pair<&ml::median_absolute_error, Second::Pred>, Second::Pred,
     "Median absolute error."},
    {"explained_variance_score", &named_pair<&ml::explained_variance_score, Second::Pred>, Second::Pred,
     "Explained variance score.\n\n1 - Var(y_true - y_pred) / Var(y_true); 0.0 when y_true is constant."},
    {"max_error", &named_pair<&ml::max_error, Second::Pred>, Second::Pred,
     "Max absolute error between true and predicted values.\n\nNaN differences are skipped."},
    {"mean_absolute_percentage_error", &named_pair<&ml::mean_absolute_percentage_error, Second::Pred>,
     Second::Pred,
     "Mean absolute percentage error.\n\n"
     "A fraction, not multiplied by 100; a term is 0 where |y_true| < 1e-15."},
    {"mean_squared_log_error", &named_pair<&ml::mean_squared_log_error, Second::Pred>, Second::Pred,
     "Mean squared log error.\n\nMean of (ln(1 + y_true) - ln(1 + y_pred))^2; values must not be negative."},
    {"matthews_corrcoef", &named_pair<&ml::matthews_corrcoef, Second::Pred>, Second::Pred,
     "Matthews correlation coefficient (MCC)."},
    {"cohen_kappa_score", &named_pair<&ml::cohen_kappa_score, Second::Pred>, Second::Pred,
     "Cohen's Kappa score."},
    {"log_loss", &named_pair<&ml::log_loss, Second::Prob>, Second::Prob,
     "Log loss (cross-entropy loss).\n\nProbabilities are clipped to [1e-15, 1 - 1e-15]."},
    {"hamming_loss", &named_pair<&ml::hamming_loss, Second::Pred>, Second::Pred,
     "Hamming loss: fraction of labels that are incorrectly predicted."},
    {"jaccard_score", &named_pair<&ml::jaccard_score, Second::Pred>, Second::Pred,
     "Jaccard similarity score (binary average by default).\n\nA value > 0.5 counts as positive."},
    {"hinge_loss", &named_pair<&ml::hinge_loss, Second::Decision>, Second::Decision,
     "Hinge loss (for SVM decision functions).\n\nA y_true of 0 is taken as -1."},
    {"brier_score_loss", &named_pair<&ml::brier_score_loss, Second::Prob>, Second::Prob,
     "Brier score loss for probability calibration."},
    {"zero_one_loss", &named_pair<&ml::zero_one_loss, Second::Pred>, Second::Pred,
     "Zero-one loss: fraction of misclassifications."},
    {"roc_auc_score", &named_pair<&ml::roc_auc_score, Second::Score>, Second::Score,
     "ROC AUC score for binary classification.\n\nPositives are the y_true values within 1e-10 of 1."},
    {"average_precision_score", &named_pair<&ml::average_precision_score, Second::Score>, Second::Score,
     "Average precision score (area under precision-recall curve).\n\nPositives are the y_true values > 0.5."},
};

// Made once per process, so a second import of the module sees the same
// functions: the pair functions, then balanced_accuracy_score and confusion_matrix.
PyObject* g_functions[std::size(kPairFunctions) + 2] = {};

// Stands outside the table because of its third argument. The conversions run in the order y_true,
// y_pred, adjusted, so the first bad argument is the one reported.
double balanced_accuracy(py::handle y_true, py::handle y_pred, py::handle adjusted) {
  const ArrayArg t = vector_arg("y_true", y_true);
  const ArrayArg p = vector_arg("y_pred", y_pred);
  // Read while the lock is still held; the metric then gets a plain bool.
  const bool adjust = argument("adjusted", [&] { return extract_bool(adjusted); });
  std::expected<double, ml::MlError> result;
  {
    GilRelease unlocked;
    result = ml::balanced_accuracy_score(t.vector(), p.vector(), adjust);
  }
  return unwrap_ml(std::move(result));
}

// The counts as a new C-ordered float64 matrix; the label list is dropped.
py::object confusion(py::handle y_true, py::handle y_pred) {
  const ArrayArg t = vector_arg("y_true", y_true);
  const ArrayArg p = vector_arg("y_pred", y_pred);
  std::expected<ml::ConfusionMatrix, ml::MlError> result;
  {
    // Ends before new_matrix, as creating a NumPy array needs the lock.
    GilRelease unlocked;
    result = ml::confusion_matrix(t.vector(), p.vector());
  }
  const ml::ConfusionMatrix m = unwrap_ml(std::move(result));
  const std::size_t k = m.labels.size();
  NewArray out = new_matrix(k, k);
  // Copies cell by cell in flat order. With three labels k * k is 9, and a sample of the second
  // label predicted as the third is counted at 1 * 3 + 2 = 5. Without labels the loop does
  // nothing.
  for (std::size_t i = 0; i < k * k; ++i) out.data[i] = static_cast<double>(m.counts[i]);
  // A member is not moved implicitly on return; the move hands over the reference instead of
  // taking another.
  return std::move(out.array);
}

}  // namespace

void add_metric_function(py::module_& module, const char* name) {
  DocOptions options;
  const std::string_view wanted(name);
  // Follows the position in the table. After a loop without a match it equals the number of rows,
  // 23, the first of the two extra slots.
  std::size_t i = 0;
  for (const PairFunction& f : kPairFunctions) {
    if (f.name == wanted) {
      // For log_loss this is y_prob, so Python can pass y_prob= and the signature text reads
      // "y_true, y_prob".
      const char* second = kSecondNames[static_cast<int>(f.second)];
      // The text from signature_doc is a temporary that lasts until this call ends, so the c_str()
      // pointer is valid no longer than that.
      add_cached_function(g_functions[i], module, f.name, f.body, py::arg("y_true"), py::arg(second),
                          signature_doc(f.name, std::string("y_true, ") + second, f.doc).c_str());
      return;
    }
    ++i;
  }
  if (wanted == "balanced_accuracy_score") {
    // adjusted arrives as a handle, so its default is given as a Python bool object.
    add_cached_function(g_functions[i], module, "balanced_accuracy_score", &balanced_accuracy, py::arg("y_true"),
                        py::arg("y_pred"), py::arg("adjusted") = py::bool_(false),
                        signature_doc("balanced_accuracy_score", "y_true, y_pred, adjusted=False",
                                      "Balanced accuracy score (mean per-class recall).\n\n"
                                      "Mean recall of the classes present in y_true; with adjusted, rescaled so\n"
                                      "that chance scores 0.")
                            .c_str());
  } else if (wanted == "confusion_matrix") {
    // Takes the last slot, 24 in an array of 25. A name that matches neither this nor an earlier
    // one adds no function.
    add_cached_function(g_functions[i + 1], module, "confusion_matrix", &confusion, py::arg("y_true"),
                        py::arg("y_pred"),
                        signature_doc("confusion_matrix", "y_true, y_pred",
                                      "Confusion matrix for classification.\n\n"
                                      "Rows follow the y_true label, columns the y_pred label, labels being the\n"
                                      "distinct values of both arrays in ascending order; counts as float64.")
                            .c_str());
  }
}

}  // namespace rudivir::python::ml_area
