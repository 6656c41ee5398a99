// GaussianMixture (fit, fit_predict, predict) and BernoulliRBM (fit, transform,
// fit_transform): concrete classes whose settings are fixed at construction and
// whose fitted model is replaced only by a fit that succeeds in full.
#include "ml/misc.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/misc/misc_params.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};

std::string method_name(const ClassInfo& info, const char* method) { return std::string(info.spec.name) + "." + method; }

// ---- GaussianMixture ------------------------------------------------------------

constexpr std::string_view kCovarianceWords[] = {"full", "tied", "diag", "spherical"};
std::string unknown_covariance(std::string_view, std::string_view word) {
  return "Unknown covariance_type '" + std::string(word) + "': expected 'full', 'tied', 'diag', or 'spherical'";
}
constexpr WordTable kCovarianceTable{kCovarianceWords, &unknown_covariance};

constexpr Keyword kGaussianMixtureKeywords[] = {
    int_kw("n_components", 3), word_kw("covariance_type", "full", kCovarianceTable), int_kw("max_iter", 100),
    float_kw("tol", 1e-3), optional_kw(int_kw("random_state"))};
constexpr std::string_view kNComponentsRepr[] = {"n_components"};

ml::GaussianMixture gaussian_mixture_config(const KwArgs& k) {
  ml::GaussianMixture config;
  config.random_state = k.opt_u64("random_state");
  config.n_components = k.u64("n_components");
  config.max_iter = k.u64("max_iter");
  config.tol = k.f64("tol");
  config.covariance_reg = 1e-6;
  config.n_init = 1;
  const std::string& word = k.word("covariance_type");
  config.covariance_type = word == "tied"        ? ml::CovarianceType::Tied
                           : word == "diag"      ? ml::CovarianceType::Diag
                           : word == "spherical" ? ml::CovarianceType::Spherical
                                                 : ml::CovarianceType::Full;
  return config;
}

template <const auto& Def>
PyObject* gmm_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    fit_and_store(o, [&](const ml::GaussianMixture& config) { return config.fit(call.x.matrix()); });
    Py_RETURN_NONE;
  });
}

// The new model is stored only when its labels of x are computed too.
template <const auto& Def>
PyObject* gmm_fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, method_name(*o.info, "fit_predict"), args, nargs, kwnames);
    std::vector<double> labels;
    fit_and_store(o, [&](const ml::GaussianMixture& config) -> std::expected<ml::FittedGaussianMixture, ml::MlError> {
      auto fitted = config.fit(call.x.matrix());
      if (!fitted) return fitted;
      auto predicted = fitted->predict(call.x.matrix());
      if (!predicted) return std::unexpected(std::move(predicted.error()));
      labels = std::move(*predicted);
      return fitted;
    });
    return vector_from(std::move(labels)).release().ptr();
  });
}

template <const auto& Def>
PyObject* gmm_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->predict_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    std::expected<std::vector<double>, ml::MlError> labels;
    {
      GilRelease unlocked;
      labels = model->predict(call.x.matrix());
    }
    return vector_from(unwrap_ml(std::move(labels))).release().ptr();
  });
}

// ---- BernoulliRBM ---------------------------------------------------------------

constexpr Keyword kRbmKeywords[] = {int_kw("n_components", 256), float_kw("learning_rate", 0.1),
                                    int_kw("batch_size", 10), int_kw("n_iter", 10),
                                    optional_kw(int_kw("random_state"))};

ml::BernoulliRBM rbm_config(const KwArgs& k) {
  ml::BernoulliRBM config;
  config.random_state = k.opt_u64("random_state");
  config.n_components = k.u64("n_components");
  config.learning_rate = k.f64("learning_rate");
  config.batch_size = k.u64("batch_size");
  config.n_iter = k.u64("n_iter");
  return config;
}

template <const auto& Def>
PyObject* rbm_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    fit_and_store(o, [&](const ml::BernoulliRBM& config) { return config.fit(call.x.matrix()); });
    Py_RETURN_NONE;
  });
}

template <const auto& Def>
PyObject* rbm_fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, method_name(*o.info, "fit_transform"), args, nargs, kwnames);
    ml::Matrix hidden;
    fit_and_store(o, [&](const ml::BernoulliRBM& config) -> std::expected<ml::FittedBernoulliRBM, ml::MlError> {
      auto fitted = config.fit(call.x.matrix());
      if (!fitted) return fitted;
      auto transformed = fitted->transform(call.x.matrix());
      if (!transformed) return std::unexpected(std::move(transformed.error()));
      hidden = std::move(*transformed);
      return fitted;
    });
    return matrix_from(std::move(hidden)).release().ptr();
  });
}

template <const auto& Def>
PyObject* rbm_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->transform_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    std::expected<ml::Matrix, ml::MlError> hidden;
    {
      GilRelease unlocked;
      hidden = model->transform(call.x.matrix());
    }
    return matrix_from(unwrap_ml(std::move(hidden))).release().ptr();
  });
}

}  // namespace

constexpr ClassSpec kGaussianMixtureSpec{
    .name = "GaussianMixture",
    .signature = "n_components=3, covariance_type=\"full\", max_iter=100, tol=1e-3, random_state=None",
    .doc = "Gaussian Mixture Model.\n\nArgs:\n    n_components: Number of components (default 3).\n"
           "    covariance_type: Covariance form, one of \"full\", \"tied\", \"diag\" or \"spherical\" "
           "(default \"full\").\n"
           "    max_iter: Maximum EM iterations (default 100).\n"
           "    tol: Convergence tolerance (default 1e-3).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kGaussianMixtureKeywords,
    .score = ScoreKind::None,
    .repr = kNComponentsRepr,
    .none_text = NoneText::NoneWord,
};
constexpr ClassSpec kBernoulliRBMSpec{
    .name = "BernoulliRBM",
    .signature = "n_components=256, learning_rate=0.1, batch_size=10, n_iter=10, random_state=None",
    .doc = "Bernoulli Restricted Boltzmann Machine.\n\nArgs:\n"
           "    n_components: Number of hidden units (default 256).\n"
           "    learning_rate: Learning rate (default 0.1).\n"
           "    batch_size: Mini-batch size (default 10).\n"
           "    n_iter: Training epochs (default 10).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kRbmKeywords,
    .score = ScoreKind::None,
    .repr = kNComponentsRepr,
    .none_text = NoneText::NoneWord,
};

namespace {
extern PyMethodDef kGaussianMixtureMethods[];
extern PyMethodDef kBernoulliRBMMethods[];
}  // namespace

constexpr ConcreteDef<ml::GaussianMixture, ml::FittedGaussianMixture> kGaussianMixture{
    kGaussianMixtureSpec, &gaussian_mixture_config, kGaussianMixtureMethods};
constexpr ConcreteDef<ml::BernoulliRBM, ml::FittedBernoulliRBM> kBernoulliRBM{kBernoulliRBMSpec, &rbm_config,
                                                                              kBernoulliRBMMethods};

namespace {

PyMethodDef kGaussianMixtureMethods[] = {
    {"fit", fastcall<&gmm_fit<kGaussianMixture>>(), kFastcall,
     "fit($self, x)\n--\n\nFit the mixture to x by expectation-maximisation."},
    {"fit_predict", fastcall<&gmm_fit_predict<kGaussianMixture>>(), kFastcall,
     "fit_predict($self, x)\n--\n\nFit, then return the component of every row of x."},
    {"predict", fastcall<&gmm_predict<kGaussianMixture>>(), kFastcall,
     "predict($self, x)\n--\n\nThe most probable component of every row, as float64."},
    {"get_params", fastcall<&concrete_get_params<kGaussianMixture>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
PyMethodDef kBernoulliRBMMethods[] = {
    {"fit", fastcall<&rbm_fit<kBernoulliRBM>>(), kFastcall, "fit($self, x)\n--\n\nTrain the machine on x."},
    {"transform", fastcall<&rbm_transform<kBernoulliRBM>>(), kFastcall,
     "transform($self, x)\n--\n\nHidden-unit activation probabilities of every row of x."},
    {"fit_transform", fastcall<&rbm_fit_transform<kBernoulliRBM>>(), kFastcall,
     "fit_transform($self, x)\n--\n\nTrain on x, then return its hidden-unit probabilities."},
    {"get_params", fastcall<&concrete_get_params<kBernoulliRBM>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};

}  // namespace

}  // namespace rudivir::python::ml_area
