// The ML engine pieces that no public function exposes yet, for the oracle
// tests (ranking metrics), and a writer's borrow of an array for the borrow
// registry tests. The registry is shared with _rudivir through NumPy's module.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "ml/arrays.h"
#include "ml/metrics/ranking.h"
#include "ml/selection/kfold.h"
#include "ml/text/count_vectorizer.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using namespace ml_area;

template <auto F>
double ranking(py::handle t, py::handle s) {
  const ArrayArg a = vector_arg("y_true", t);
  const ArrayArg b = vector_arg("y_score", s);
  return unwrap_ml(F(a.vector(), b.vector()));
}

// Calls `callback` while holding a writer's borrow of `array`.
py::object with_write_borrow(py::handle array, py::handle callback) {
  const ArrayArg held = writable_array_arg("array", array, 1);
  return py::reinterpret_borrow<py::object>(callback)();
}

py::tuple roc_curve_of(py::handle t, py::handle s, double positive) {
  const ArrayArg a = vector_arg("y_true", t);
  const ArrayArg b = vector_arg("y_score", s);
  const ml::RocCurve c = unwrap_ml(ml::roc_curve(a.vector(), b.vector(), positive));
  return py::make_tuple(vector_from(c.fpr), vector_from(c.tpr), vector_from(c.thresholds));
}

py::list folds_to_py(const ml::Folds& folds) {
  py::list out;
  for (const ml::Fold& f : folds) out.append(py::make_tuple(py::cast(f.train), py::cast(f.test)));
  return out;
}

py::list kfold_split(std::size_t n, std::size_t n_splits) { return folds_to_py(unwrap_ml(ml::KFold(n_splits).split(n))); }

py::list time_series_split(std::size_t n, std::size_t n_splits, std::optional<std::size_t> max_train_size,
                           std::optional<std::size_t> test_size) {
  ml::TimeSeriesSplit cv;
  cv.n_splits = n_splits;
  cv.max_train_size = max_train_size;
  cv.test_size = test_size;
  return folds_to_py(unwrap_ml(cv.split(n)));
}

// The count vectoriser with the settings no class exposes (character analyzers,
// English stop words): its feature names and dense counts.
py::tuple count_vectorize(const std::vector<std::string>& corpus, const std::string& analyzer, std::size_t min_n,
                          std::size_t max_n, bool english) {
  ml::CountVectorizer config;
  config.analyzer = analyzer == "char"      ? ml::AnalyzerKind::Char
                    : analyzer == "char_wb" ? ml::AnalyzerKind::CharWordBounded
                                            : ml::AnalyzerKind::Word;
  config.ngram_range_min = min_n;
  config.ngram_range_max = max_n;
  if (english) config.stop_words = ml::StopWords::english();
  auto done = unwrap_ml(config.fit_transform(corpus));
  const ml::Dataset dense = done.matrix.to_dense();
  return py::make_tuple(py::cast(done.fitted.feature_names()), matrix_from(ml::Matrix(*dense.dense_matrix())));
}

}  // namespace

void add_ml_hooks(py::module_& m) {
  m.def("ml_roc_auc_score", &ranking<&ml::roc_auc_score>);
  m.def("ml_average_precision_score", &ranking<&ml::average_precision_score>);
  m.def("ml_roc_curve", &roc_curve_of);
  m.def("ml_with_write_borrow", &with_write_borrow);
  m.def("ml_kfold_split", &kfold_split);
  m.def("ml_time_series_split", &time_series_split, py::arg("n"), py::arg("n_splits"),
        py::arg("max_train_size") = py::none(), py::arg("test_size") = py::none());
  m.def("ml_count_vectorize", &count_vectorize, py::arg("corpus"), py::arg("analyzer"), py::arg("min_n"),
        py::arg("max_n"), py::arg("english") = false);
}

}  // namespace rudivir::python
