// Test-only classes on the ML class frame, before the real families land:
// ProbeRegressor and ProbeClassifier (boxed, over a mean-of-y engine estimator
// that checks its columns) and ProbeScaler (a concrete class with `mean_`), all
// declared through the frame's class spec. A hook adds them to _rudivir's
// extraction table through its private capsule; other hooks drive extracted
// estimators the way the engine will (fit, predict, parameters, from a thread of
// their own).
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/concrete_class.h"
#include "ml/core/checks.h"
#include "ml/core/dataset.h"
#include "ml/core/transformer.h"
#include "ml/estimator_class.h"
#include "ml/estimator_extraction.h"
#include "ml/ml_error.h"
#include "testing/capsule_api.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using namespace ml_area;
using ml::MlError;

// ---- the engine side: a mean-of-y estimator --------------------------------------

struct ProbeSettings {
  double weight = 0.0;
  std::uint64_t min_rows = 1;
  bool check_columns = true;
  std::string mode = "mean";
  std::optional<std::uint64_t> random_state;
  std::optional<std::vector<double>> offsets;
  bool classifier = false;
};

double row_sum(ml::MatrixView x, std::size_t i) {
  double s = 0.0;
  for (std::size_t j = 0; j < x.cols; ++j) s += x(i, j);
  return s;
}

class ProbeModel final : public ml::Predictor {
 public:
  ProbeModel(ProbeSettings settings, double center, double mean_row_sum, std::size_t cols)
      : settings_(std::move(settings)), center_(center), mean_row_sum_(mean_row_sum), cols_(cols) {}

  std::expected<std::vector<double>, MlError> predict(ml::MatrixView x) const override {
    if (settings_.check_columns && x.cols != cols_) {
      return std::unexpected(
          MlError::dimension_mismatch(std::to_string(cols_) + " features", std::to_string(x.cols) + " features"));
    }
    // Row sums in the view's memory order, so that every layout reads its
    // memory once, in sequence; a non-finite value found on the way is reported
    // as the row-major scan reports it.
    std::vector<double> sums(x.rows, 0.0);
    bool finite = true;
    if (std::abs(x.col_stride) <= std::abs(x.row_stride) || x.cols <= 1) {
      for (std::size_t i = 0; i < x.rows; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < x.cols; ++j) s += x(i, j);
        sums[i] = s;
        finite = finite && std::isfinite(s);
      }
    } else {
      for (std::size_t j = 0; j < x.cols; ++j)
        for (std::size_t i = 0; i < x.rows; ++i) sums[i] += x(i, j);
      for (double s : sums) finite = finite && std::isfinite(s);
    }
    if (!finite) {
      if (auto checked = ml::check_finite(x); !checked) return std::unexpected(checked.error());
    }
    std::vector<double> out(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) {
      double p = center_ + settings_.weight * (sums[i] - mean_row_sum_);
      if (settings_.offsets) {
        for (std::size_t j = 0; j < std::min(x.cols, settings_.offsets->size()); ++j) p += (*settings_.offsets)[j] * x(i, j);
      }
      out[i] = settings_.classifier ? std::round(p) : p;
    }
    return out;
  }

 private:
  ProbeSettings settings_;
  double center_;
  double mean_row_sum_;
  std::size_t cols_;
};

class ProbeEstimator final : public ml::Estimator {
 public:
  explicit ProbeEstimator(ProbeSettings settings) : settings_(std::move(settings)) {}

  std::expected<std::unique_ptr<ml::Predictor>, MlError> fit(ml::MatrixView x, ml::VectorView y,
                                                             const ml::FitOptions&) const override {
    if (auto ok = ml::check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
    if (x.rows < settings_.min_rows) {
      return std::unexpected(MlError::invalid_parameter(
          "min_rows", "must be <= n_samples (" + std::to_string(x.rows) + "), got " + std::to_string(settings_.min_rows)));
    }
    if (auto finite = ml::check_finite(x); !finite) return std::unexpected(finite.error());
    if (settings_.offsets && settings_.offsets->size() != x.cols) {
      return std::unexpected(MlError::invalid_parameter(
          "offsets", "expected " + std::to_string(x.cols) + " values, got " + std::to_string(settings_.offsets->size())));
    }
    double sum = 0.0;
    double sums = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
      if (std::isnan(y[i])) return std::unexpected(MlError::invalid_input("y contains NaN"));
      sum += y[i];
      sums += row_sum(x, i);
    }
    const double n = static_cast<double>(y.size);
    const double center = settings_.mode == "mean" ? sum / n : 0.0;
    return std::make_unique<ProbeModel>(settings_, center, sums / n, x.cols);
  }

  ml::ParamMap get_params() const override {
    ml::ParamMap out;
    // Inserted out of order on purpose: the dict is sorted whatever the engine does.
    out.insert_or_assign("weight", settings_.weight);
    out.insert_or_assign("mode", settings_.mode);
    out.insert_or_assign("random_state", settings_.random_state
                                             ? ml::ParamValue(static_cast<std::int64_t>(*settings_.random_state))
                                             : ml::ParamValue(ml::ParamNull{}));
    out.insert_or_assign("check_columns", settings_.check_columns);
    out.insert_or_assign("min_rows", static_cast<std::int64_t>(settings_.min_rows));
    return out;
  }

  std::expected<std::unique_ptr<ml::Estimator>, MlError> set_params(const ml::ParamMap& params) const override {
    ProbeSettings next = settings_;
    for (const auto& [name, value] : params) {
      if (name == "weight") {
        if (const double* v = std::get_if<double>(&value)) next.weight = *v;
      } else if (name == "min_rows") {
        if (const std::int64_t* v = std::get_if<std::int64_t>(&value)) next.min_rows = static_cast<std::uint64_t>(*v);
      }
    }
    return std::make_unique<ProbeEstimator>(std::move(next));
  }

  std::unique_ptr<ml::Estimator> clone_box() const override { return std::make_unique<ProbeEstimator>(settings_); }
  ml::EstimatorKind kind() const override {
    return settings_.classifier ? ml::EstimatorKind::Classifier : ml::EstimatorKind::Regressor;
  }

 private:
  ProbeSettings settings_;
};

// ---- the classes -----------------------------------------------------------------

constexpr std::string_view kModes[] = {"mean", "zero"};
constexpr WordTable kModeWords{kModes};

constexpr Keyword kProbeKeywords[] = {
    float_kw("weight", 0.0),
    int_kw("min_rows", 1),
    bool_kw("check_columns", true),
    word_kw("mode", "mean", kModeWords),
    optional_kw(int_kw("random_state")),
    optional_kw(list_kw(float_kw("offsets"))),
};

ProbeSettings probe_settings(const KwArgs& k) {
  ProbeSettings s;
  s.weight = k.f64("weight");
  s.min_rows = k.u64("min_rows");
  s.check_columns = k.flag("check_columns");
  s.mode = k.word("mode");
  s.random_state = k.opt_u64("random_state");
  if (k.present("offsets")) s.offsets = k.f64_list("offsets");
  return s;
}

std::unique_ptr<ml::Estimator> build_regressor(const KwArgs& k) {
  return std::make_unique<ProbeEstimator>(probe_settings(k));
}
std::unique_ptr<ml::Estimator> build_classifier(const KwArgs& k) {
  ProbeSettings s = probe_settings(k);
  s.classifier = true;
  return std::make_unique<ProbeEstimator>(std::move(s));
}

constexpr const char* kProbeSignature =
    "weight=0.0, min_rows=1, check_columns=True, mode='mean', random_state=None, offsets=None";

constexpr ClassSpec kProbeRegressor{
    .name = "ProbeRegressor",
    .signature = kProbeSignature,
    .doc = "A test regressor: predicts the mean of y, shifted by weight times the row sum.",
    .keywords = kProbeKeywords,
    .score = ScoreKind::Regressor,
    .build = &build_regressor,
};
constexpr ClassSpec kProbeClassifier{
    .name = "ProbeClassifier",
    .signature = kProbeSignature,
    .doc = "A test classifier: the ProbeRegressor's prediction rounded to a label.",
    .keywords = kProbeKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_classifier,
};

// ProbeScaler: x minus the column means, times scale.
struct ScalerConfig {
  double scale;
  bool with_mean;
};
struct ScalerModel {
  std::vector<double> mean;
};

constexpr Keyword kScalerKeywords[] = {float_kw("scale", 1.0), bool_kw("with_mean", true)};
constexpr std::string_view kScalerRepr[] = {"scale"};
constexpr ClassSpec kProbeScalerSpec{
    .name = "ProbeScaler",
    .signature = "scale=1.0, with_mean=True",
    .doc = "A test scaler: centres the columns and multiplies by scale.",
    .keywords = kScalerKeywords,
    .score = ScoreKind::None,
    .repr = kScalerRepr,
    .none_text = NoneText::NoneWord,
};

ScalerConfig scaler_config(const KwArgs& k) { return {k.f64("scale"), k.flag("with_mean")}; }

std::expected<ScalerModel, MlError> fit_scaler(const ScalerConfig&, ml::MatrixView x) {
  if (x.rows == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  if (auto finite = ml::check_finite(x); !finite) return std::unexpected(finite.error());
  ScalerModel model{std::vector<double>(x.cols, 0.0)};
  for (std::size_t j = 0; j < x.cols; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < x.rows; ++i) s += x(i, j);
    model.mean[j] = s / static_cast<double>(x.rows);
  }
  return model;
}

PyObject* scaler_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scaler_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scaler_get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scaler_mean(PyObject* self, void*);

PyMethodDef kScalerMethods[] = {
    {"fit", fastcall<&scaler_fit>(), METH_FASTCALL | METH_KEYWORDS, "fit($self, x)\n--\n\nFit the column means."},
    {"transform", fastcall<&scaler_transform>(), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, x)\n--\n\nCentre and scale x."},
    {"get_params", fastcall<&scaler_get_params>(), METH_FASTCALL | METH_KEYWORDS, "get_params($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kScalerProperties[] = {
    {"mean_", &scaler_mean, nullptr, "The fitted column means.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr ConcreteDef<ScalerConfig, ScalerModel> kProbeScaler{kProbeScalerSpec, &scaler_config, kScalerMethods,
                                                              kScalerProperties};

PyObject* scaler_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kProbeScaler>(self);
    PyObject* given[1];
    bind_arguments(o.info->fit_name, {"x"}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    fit_and_store(o, [&](const ScalerConfig& c) { return fit_scaler(c, x.matrix()); });
    Py_RETURN_NONE;
  });
}

PyObject* scaler_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kProbeScaler>(self);
    PyObject* given[1];
    bind_arguments(o.info->transform_name, {"x"}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    std::shared_ptr<const ScalerModel> model = model_or_raise(o, o.info->not_fitted_call);
    const ml::MatrixView v = x.matrix();
    if (v.cols != model->mean.size()) {
      error_from_display(MlError::dimension_mismatch(std::to_string(model->mean.size()) + " features",
                                                     std::to_string(v.cols) + " features"));
    }
    NewArray out = new_matrix(v.rows, v.cols);
    {
      GilRelease unlocked;
      for (std::size_t i = 0; i < v.rows; ++i)
        for (std::size_t j = 0; j < v.cols; ++j)
          out.data[i * v.cols + j] = (v(i, j) - (o.config.with_mean ? model->mean[j] : 0.0)) * o.config.scale;
    }
    return out.array.release().ptr();
  });
}

PyObject* scaler_get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kProbeScaler>(self);
    bind_arguments(o.info->get_params_name, std::span<const std::string_view>{}, 0, args, nargs, kwnames, nullptr);
    SharedBorrow borrow(o.borrow);
    return param_dict({{"with_mean", o.config.with_mean}, {"scale", o.config.scale}}).release().ptr();
  });
}

PyObject* scaler_mean(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kProbeScaler>(self);
    SharedBorrow borrow(o.borrow);
    std::shared_ptr<const ScalerModel> model = model_or_raise(o, o.info->not_fitted_property);
    return vector_from(model->mean).release().ptr();
  });
}

// ---- hooks into _rudivir's extraction --------------------------------------------

const MlFrameCapi& frame_api() { return capsule_api<MlFrameCapi>(kMlFrameCapiAttr, kMlFrameCapsule); }

std::unique_ptr<ml::Estimator> extracted(py::handle object) {
  ml::Estimator* estimator = frame_api().extract(object.ptr());
  if (estimator == nullptr) throw py::error_already_set();
  return std::unique_ptr<ml::Estimator>(estimator);
}

void register_probes() {
  for (py::handle type : {boxed_class<kProbeRegressor>(), boxed_class<kProbeClassifier>()}) {
    if (frame_api().add_extraction_class(type.ptr(), &clone_boxed_estimator) != 0) throw py::error_already_set();
  }
}

std::expected<std::vector<double>, MlError> fit_then_predict(const ml::Estimator& estimator, ml::MatrixView x,
                                                             ml::VectorView y, ml::MatrixView x_new) {
  auto fitted = estimator.fit(x, y, ml::FitOptions{});
  if (!fitted) return std::unexpected(fitted.error());
  return (*fitted)->predict(x_new);
}

// Fits an extracted estimator and predicts, the interpreter lock released as the
// engine runs; with `on_thread`, from a thread that has never held it.
py::object extract_fit_predict(py::handle object, py::handle x, py::handle y, py::handle x_new, bool on_thread) {
  std::unique_ptr<ml::Estimator> estimator = extracted(object);
  const ArrayArg xa = matrix_arg("x", x);
  const ArrayArg ya = vector_arg("y", y);
  const ArrayArg xn = matrix_arg("x_new", x_new);
  std::expected<std::vector<double>, MlError> result;
  {
    GilRelease unlocked;
    if (on_thread) {
      std::thread worker([&] { result = fit_then_predict(*estimator, xa.matrix(), ya.vector(), xn.matrix()); });
      worker.join();
    } else {
      result = fit_then_predict(*estimator, xa.matrix(), ya.vector(), xn.matrix());
    }
    estimator.reset();  // dropped without the lock: its references are released later
  }
  return vector_from(unwrap_ml(std::move(result)));
}

ml::ParamMap param_map_of(py::dict params) {
  ml::ParamMap out;
  for (auto item : params) {
    std::string key(extract_str(item.first));
    PyObject* v = item.second.ptr();
    if (PyBool_Check(v)) {
      out.insert_or_assign(key, v == Py_True);
    } else if (PyLong_Check(v)) {
      out.insert_or_assign(key, static_cast<std::int64_t>(PyLong_AsLongLong(v)));
    } else if (PyFloat_Check(v)) {
      out.insert_or_assign(key, PyFloat_AsDouble(v));
    } else if (PyUnicode_Check(v)) {
      out.insert_or_assign(key, std::string(extract_str(item.second)));
    } else {
      out.insert_or_assign(key, ml::ParamNull{});
    }
  }
  return out;
}

}  // namespace

void add_ml_frame_hooks(py::module_& m) {
  m.attr("ProbeRegressor") = boxed_class<kProbeRegressor>();
  m.attr("ProbeClassifier") = boxed_class<kProbeClassifier>();
  m.attr("ProbeScaler") = concrete_class<kProbeScaler>();
  m.def("ml_register_probes", &register_probes);
  m.def("ml_extract_fit_predict", [](py::handle o, py::handle x, py::handle y, py::handle x_new) {
    return extract_fit_predict(o, x, y, x_new, false);
  });
  m.def("ml_extract_fit_predict_on_thread", [](py::handle o, py::handle x, py::handle y, py::handle x_new) {
    return extract_fit_predict(o, x, y, x_new, true);
  });
  m.def("ml_extract_params", [](py::handle o) { return param_dict(extracted(o)->get_params()); });
  m.def("ml_extract_set_params", [](py::handle o, py::dict params) {
    std::unique_ptr<ml::Estimator> next = unwrap_ml(extracted(o)->set_params(param_map_of(params)));
    return param_dict(next->get_params());
  });
  m.def("ml_extract_flags", [](py::handle o) {
    std::unique_ptr<ml::Estimator> e = extracted(o);
    return py::make_tuple(e->is_regressor(), e->serial_only());
  });
  // A registered class as a pipeline step: fit_transform (y when given), then
  // transform of the fitted step, then a refit refused by the fitted step.
  m.def("ml_py_transformer_steps", [](py::handle o, py::handle x, py::handle y) {
    ml::DynTransformer* raw = frame_api().extract_py_transformer(o.ptr());
    if (raw == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      throw_python(PyExc_TypeError, "not a registered transformer");
    }
    std::unique_ptr<ml::DynTransformer> step(raw);
    const ArrayArg xa = matrix_arg("x", x);
    std::optional<ArrayArg> ya;
    if (!y.is_none()) ya.emplace(vector_arg("y", y));
    ml::Dataset data = ml::Dataset::dense(ml::Matrix::copy_of(xa.matrix()));
    auto dense = [](const ml::Dataset& d) {
      const ml::Matrix& m = *d.dense_matrix();
      NewArray out = new_matrix(m.rows, m.cols);
      std::copy(m.data.begin(), m.data.end(), out.data);
      return std::move(out.array);
    };
    auto unfitted = step->dyn_transform(data);
    auto fitted = unwrap_ml(step->dyn_fit_transform(data, ya ? std::optional(ya->vector()) : std::nullopt));
    py::object first = dense(fitted.data);
    py::object second = dense(unwrap_ml(fitted.transformer->dyn_transform(data)));
    auto refit = fitted.transformer->dyn_fit_transform(data, std::nullopt);
    return py::make_tuple(first, second, unfitted ? std::string() : unfitted.error().to_string(),
                          refit ? std::string() : refit.error().to_string());
  });
  // Clones share the wrapped Python instance: fitting the clone changes it.
  m.def("ml_extract_clone_fit", [](py::handle o, py::handle x, py::handle y) {
    std::unique_ptr<ml::Estimator> clone = extracted(o)->clone_box();
    const ArrayArg xa = matrix_arg("x", x);
    const ArrayArg ya = vector_arg("y", y);
    unwrap_ml(clone->fit(xa.matrix(), ya.vector(), ml::FitOptions{}));
  });
}

}  // namespace rudivir::python
