// The probabilistic, neural and other classes of rudivir.ml.
//
// GaussianMixture (fit, fit_predict, predict) and BernoulliRBM (fit, transform,
// fit_transform) are concrete classes whose settings are fixed at construction and
// whose fitted model is replaced only by a fit that succeeds in full. The naive
// Bayes, discriminant, Gaussian-process, perceptron, isotonic, calibration,
// label-propagation and cross-decomposition classes are boxed classes of the
// frame. OneVsRestClassifier and OneVsOneClassifier hold the estimator extracted from their argument; a base
// of a registered Python class is deep-copied for every class or pair it fits.
#include "ml/misc.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/estimator_extraction.h"
#include "ml/misc/misc_estimators.h"
#include "ml/misc/misc_params.h"
#include "ml/misc/multiclass.h"
#include "ml/ml_error.h"
#include "ml/py_estimator_adapter.h"
#include "toolkit/binding.h"
#include "toolkit/gil.h"
#include "toolkit/module_add.h"

namespace rudivir::python::ml_area {

namespace {

// CPython passes such methods a C array of arguments, the positional count, and a tuple of keyword
// names, which is the parameter list of the method templates below. A call fit(x=a) arrives with
// nargs 0 and kwnames ("x",), the value standing in args[0].
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
// CPython reads a method table until it meets a null name, so the tables end with this row;
// without it the scan would run past the array.
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};

// Gives, for example, "GaussianMixture.fit_predict". It serves the two combined methods,
// fit_predict and fit_transform; the others take a ready name such as fit_name from ClassInfo.
std::string method_name(const ClassInfo& info, const char* method) { return std::string(info.spec.name) + "." + method; }

// ---- GaussianMixture ------------------------------------------------------------

constexpr std::string_view kCovarianceWords[] = {"full", "tied", "diag", "spherical"};
// The unnamed first parameter is not used; it is there to match the function type that WordTable
// stores. The list of words in the text is written by hand, so it must follow kCovarianceWords.
std::string unknown_covariance(std::string_view, std::string_view word) {
  return "Unknown covariance_type '" + std::string(word) + "': expected 'full', 'tied', 'diag', or 'spherical'";
}
// Joins the accepted words to the message for any other word. gaussian_mixture_config must know
// the same words: one added here without a branch there would be read as Full.
constexpr WordTable kCovarianceTable{kCovarianceWords, &unknown_covariance};

// The defaults are written again as text in kGaussianMixtureSpec's signature and doc, so a change
// here must be made there too. random_state has no default and is read as an optional.
constexpr Keyword kGaussianMixtureKeywords[] = {
    int_kw("n_components", 3), word_kw("covariance_type", "full", kCovarianceTable), int_kw("max_iter", 100),
    float_kw("tol", 1e-3), optional_kw(int_kw("random_state"))};
// Shared by the GaussianMixture and BernoulliRBM specs, so a change to this list affects both
// classes.
constexpr std::string_view kNComponentsRepr[] = {"n_components"};

// Turns the bound keywords into the library's settings. The names given to k must match those in
// kGaussianMixtureKeywords, since the lookup is by string and the compiler cannot check it.
ml::GaussianMixture gaussian_mixture_config(const KwArgs& k) {
  ml::GaussianMixture config;
  config.random_state = k.opt_u64("random_state");
  config.n_components = k.u64("n_components");
  config.max_iter = k.u64("max_iter");
  config.tol = k.f64("tol");
  // No keyword exists for covariance_reg or n_init, so Python callers get these fixed values.
  config.covariance_reg = 1e-6;
  config.n_init = 1;
  const std::string& word = k.word("covariance_type");
  // Only three words are tested; "full" is reached by falling through to the last arm.
  config.covariance_type = word == "tied"        ? ml::CovarianceType::Tied
                           : word == "diag"      ? ml::CovarianceType::Diag
                           : word == "spherical" ? ml::CovarianceType::Spherical
                                                 : ml::CovarianceType::Full;
  return config;
}

// Def is a reference to the class's ConcreteDef, so the compiler makes a separate function for
// each class and the table entry needs no runtime lookup. Binding comes first, then the fit
// through fit_and_store, and None is returned rather than self.
template <const auto& Def>
PyObject* gmm_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    // The library's result is passed on as it is, success or error, so fit_and_store decides what
    // happens to the model. config arrives as const: fitting cannot alter the settings.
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
    // Lives outside the lambda because the lambda can return only the model; the labels leave
    // through this captured variable.
    std::vector<double> labels;
    // The return type has to be spelled out: the body returns both an expected and a
    // std::unexpected, from which the compiler could not deduce one type.
    fit_and_store(o, [&](const ml::GaussianMixture& config) -> std::expected<ml::FittedGaussianMixture, ml::MlError> {
      auto fitted = config.fit(call.x.matrix());
      if (!fitted) return fitted;
      // Predicts with the model just fitted, not with the one held in the object, so the labels
      // belong to this fit even if the object already had a model.
      auto predicted = fitted->predict(call.x.matrix());
      if (!predicted) return std::unexpected(std::move(predicted.error()));
      labels = std::move(*predicted);
      return fitted;
    });
    // release() gives up the wrapper's ownership, so the caller receives the one new reference;
    // without it the array would be freed on return.
    return vector_from(std::move(labels)).release().ptr();
  });
}

// Argument binding and the model lookup happen under the interpreter lock, the prediction runs
// without it, and the result is turned into an array once the lock is back.
template <const auto& Def>
PyObject* gmm_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->predict_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // Declared outside the unlocked block so that the result outlives it. It starts as a
    // successful empty vector and is overwritten before it is read.
    std::expected<std::vector<double>, ml::MlError> labels;
    {
      // Other Python threads can run during the prediction. No Python object may be created or
      // touched within these braces; the lock returns at the closing one, before unwrap_ml can
      // raise and vector_from builds the array.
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

// Copies the settings one to one; unlike gaussian_mixture_config it fixes no value of its own.
// opt_u64 keeps an absent random_state distinct from a seed of 0.
ml::BernoulliRBM rbm_config(const KwArgs& k) {
  ml::BernoulliRBM config;
  config.random_state = k.opt_u64("random_state");
  config.n_components = k.u64("n_components");
  config.learning_rate = k.f64("learning_rate");
  config.batch_size = k.u64("batch_size");
  config.n_iter = k.u64("n_iter");
  return config;
}

// Follows the same path as gmm_fit, with the RBM's settings type in the lambda; that type must
// agree with the first template argument of kBernoulliRBM.
template <const auto& Def>
PyObject* rbm_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    fit_and_store(o, [&](const ml::BernoulliRBM& config) { return config.fit(call.x.matrix()); });
    Py_RETURN_NONE;
  });
}

// Trains and transforms within one fit_and_store call, so an error in the transform step is
// reported as a failure of the whole operation and the fresh model is not handed over for storing.
template <const auto& Def>
PyObject* rbm_fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, method_name(*o.info, "fit_transform"), args, nargs, kwnames);
    // Carries the transformed matrix out of the lambda, whose return value is taken up by the
    // model.
    ml::Matrix hidden;
    fit_and_store(o, [&](const ml::BernoulliRBM& config) -> std::expected<ml::FittedBernoulliRBM, ml::MlError> {
      auto fitted = config.fit(call.x.matrix());
      if (!fitted) return fitted;
      auto transformed = fitted->transform(call.x.matrix());
      // The error is rewrapped because the two results have different value types: a matrix here,
      // a fitted machine in the return type.
      if (!transformed) return std::unexpected(std::move(transformed.error()));
      hidden = std::move(*transformed);
      return fitted;
    });
    return matrix_from(std::move(hidden)).release().ptr();
  });
}

// The output array is allocated under the lock, filled without it, and returned only after the
// result has been checked.
template <const auto& Def>
PyObject* rbm_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->transform_name, args, nargs, kwnames);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // Written straight into an uninitialised array: no zeroing pass over the output.
    NewArray out = new_matrix(call.x.matrix().rows, model->output_columns());
    std::expected<void, ml::MlError> written;
    {
      GilRelease unlocked;
      // Writing through out.data without the lock is possible because the array is still local: no
      // Python code has a reference to it yet.
      written = model->transform_into(call.x.matrix(), out.data);
    }
    // Must come before the array is released to the caller. The array starts uninitialised, so
    // after a failed transform its contents may be arbitrary; raising here lets out destroy it
    // instead.
    unwrap_ml(std::move(written));
    return out.array.release().ptr();
  });
}

}  // namespace

// Sets no build function: a concrete class gets its settings through the function in its
// ConcreteDef, whereas the boxed specs further down name a builder.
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
// The signature and doc strings repeat the defaults of kRbmKeywords, for example 256 components
// and a learning rate of 0.1, and have to be changed with them.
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
// Declared ahead of their definitions to break a cycle: each ConcreteDef points to its method
// table, while the table's functions are templates over that ConcreteDef. The address of the array
// is all that is needed at this point.
extern PyMethodDef kGaussianMixtureMethods[];
extern PyMethodDef kBernoulliRBMMethods[];
}  // namespace

// Ties the settings type and the fitted type to the spec, the configure function and the methods.
// It must have static storage, because the method templates take it by reference as a template
// argument.
constexpr ConcreteDef<ml::GaussianMixture, ml::FittedGaussianMixture> kGaussianMixture{
    kGaussianMixtureSpec, &gaussian_mixture_config, kGaussianMixtureMethods};
constexpr ConcreteDef<ml::BernoulliRBM, ml::FittedBernoulliRBM> kBernoulliRBM{kBernoulliRBMSpec, &rbm_config,
                                                                              kBernoulliRBMMethods};

namespace {

// Not const, since the table reaches CPython through a slot holding a plain void pointer. The part
// of each doc string before "--" is what CPython exposes as the text signature, so the "\n--\n\n"
// marker must stay exactly as written.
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
// Each row must pair the Python name with the template for kBernoulliRBM; a row instantiated with
// another ConcreteDef would treat the object's memory as the wrong type.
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

// ---- boxed classes ----------------------------------------------------------------

namespace rudivir::python::ml_area {

namespace {

// This and the next four functions have the signature WordTable expects and ignore the first
// argument. Each repeats its accepted words as text, so a new word means a change to the array, to
// the message and to the matching config function.
std::string unknown_kernel(std::string_view, std::string_view word) {
  return "Unknown kernel '" + std::string(word) + "': expected 'rbf', 'matern', 'white', or 'constant'";
}
std::string unknown_activation(std::string_view, std::string_view word) {
  return "Unknown activation '" + std::string(word) + "': expected 'relu', 'tanh', or 'logistic'";
}
std::string unknown_solver(std::string_view, std::string_view word) {
  return "Unknown solver '" + std::string(word) + "': expected 'adam' or 'sgd'";
}
std::string unknown_out_of_bounds(std::string_view, std::string_view word) {
  return "Unknown out_of_bounds '" + std::string(word) + "': expected 'clip', 'nan', or 'error'";
}
std::string unknown_method(std::string_view, std::string_view word) {
  return "Unknown method '" + std::string(word) + "': expected 'sigmoid' or 'isotonic'";
}

// The first word of each of these arrays is also its keyword's default and the case the config
// functions reach by falling through: "rbf", "relu", "adam", "clip" and "sigmoid".
constexpr std::string_view kKernelWords[] = {"rbf", "matern", "white", "constant"};
constexpr std::string_view kActivationWords[] = {"relu", "tanh", "logistic"};
constexpr std::string_view kSolverWords[] = {"adam", "sgd"};
constexpr std::string_view kOutOfBoundsWords[] = {"clip", "nan", "error"};
constexpr std::string_view kMethodWords[] = {"sigmoid", "isotonic"};
constexpr WordTable kKernelTable{kKernelWords, &unknown_kernel};
constexpr WordTable kActivationTable{kActivationWords, &unknown_activation};
constexpr WordTable kSolverTable{kSolverWords, &unknown_solver};
constexpr WordTable kOutOfBoundsTable{kOutOfBoundsWords, &unknown_out_of_bounds};
constexpr WordTable kMethodTable{kMethodWords, &unknown_method};

// Neither keyword has a default value. When left out, both reach lda_config as empty optionals,
// which is how "auto" and "no shrinkage" are told apart from a number.
constexpr Keyword kLdaKeywords[] = {optional_kw(int_kw("n_components")), optional_kw(float_kw("shrinkage"))};
constexpr Keyword kQdaKeywords[] = {float_kw("reg_param", 0.0)};
constexpr Keyword kGprKeywords[] = {word_kw("kernel", "rbf", kKernelTable), float_kw("alpha", 1e-10),
                                    int_kw("n_restarts_optimizer", 5), optional_kw(int_kw("random_state"))};
// Shared by MLPClassifier and MLPRegressor. hidden_layer_sizes carries no default here because
// mlp_config supplies the single layer of 100.
constexpr Keyword kMlpKeywords[] = {
    optional_kw(list_kw(int_kw("hidden_layer_sizes"))), word_kw("activation", "relu", kActivationTable),
    word_kw("solver", "adam", kSolverTable), float_kw("alpha", 1e-4), float_kw("learning_rate_init", 0.001),
    int_kw("max_iter", 200), optional_kw(int_kw("random_state"))};
constexpr Keyword kIsotonicKeywords[] = {bool_kw("increasing", true),
                                         word_kw("out_of_bounds", "clip", kOutOfBoundsTable)};
constexpr Keyword kCalibratedKeywords[] = {word_kw("method", "sigmoid", kMethodTable), int_kw("cv", 5)};
// PLS and CCA need separate tables because only PLS accepts scale; the other three keywords and
// their defaults are the same.
constexpr Keyword kPlsKeywords[] = {int_kw("n_components", 2), int_kw("max_iter", 500), float_kw("tol", 1e-6),
                                    bool_kw("scale", true)};
constexpr Keyword kCcaKeywords[] = {int_kw("n_components", 2), int_kw("max_iter", 500), float_kw("tol", 1e-6)};
constexpr Keyword kGaussianNbKeywords[] = {float_kw("var_smoothing", 1e-9)};
constexpr Keyword kBernoulliNbKeywords[] = {float_kw("alpha", 1.0), float_kw("binarize", 0.0)};
constexpr Keyword kMultinomialNbKeywords[] = {float_kw("alpha", 1.0)};
constexpr Keyword kLabelPropagationKeywords[] = {int_kw("n_neighbors", 7), int_kw("max_iter", 30),
                                                 float_kw("tol", 1e-3), float_kw("gamma", 20.0)};
// The same four keywords as label propagation plus alpha. The shared entries are written twice,
// and their doc text comes from one macro, so the defaults in both tables should move together.
constexpr Keyword kLabelSpreadingKeywords[] = {int_kw("n_neighbors", 7), int_kw("max_iter", 30),
                                               float_kw("tol", 1e-3), float_kw("gamma", 20.0),
                                               float_kw("alpha", 0.2)};

// Designated initialisers must follow the order in which the struct declares its fields, here and
// in the functions below. Fields not named keep the defaults of the library type.
ml::LinearDiscriminantAnalysis lda_config(const KwArgs& k) {
  return {.n_components = k.opt_u64("n_components"), .shrinkage = k.opt_f64("shrinkage")};
}
ml::QuadraticDiscriminantAnalysis qda_config(const KwArgs& k) { return {.reg_param = k.f64("reg_param")}; }

// Python passes only the kernel's name, so its starting parameters are fixed here: "matern" gives
// length_scale 1.0 and nu 1.5. "rbf" has no test of its own and is the final return.
ml::Kernel kernel_of(const std::string& word) {
  if (word == "matern") return ml::MaternKernel{.length_scale = 1.0, .nu = 1.5};
  if (word == "white") return ml::WhiteKernel{.noise_level = 1.0};
  if (word == "constant") return ml::ConstantKernel{.constant_value = 1.0};
  return ml::RbfKernel{.length_scale = 1.0};
}

ml::GaussianProcessRegressor gpr_config(const KwArgs& k) {
  ml::GaussianProcessRegressor config;
  config.random_state = k.opt_u64("random_state");
  config.kernel = kernel_of(k.word("kernel"));
  config.alpha = k.f64("alpha");
  config.n_restarts_optimizer = k.u64("n_restarts_optimizer");
  // Set for every regressor built from Python; there is no keyword to turn it off.
  config.optimize_hyperparameters = true;
  return config;
}

// Builds the settings for both perceptron classes, which differ only in the factory that receives
// them. batch_size and tol have no keyword and are fixed here.
ml::MlpConfig mlp_config(const KwArgs& k) {
  ml::MlpConfig config;
  config.batch_size = std::nullopt;
  config.random_state = k.opt_u64("random_state");
  // The braces matter: std::vector<std::uint64_t>{100} is one element with the value 100, whereas
  // parentheses would make a hundred zeros. A given [50, 20] is passed on as two layers instead.
  config.hidden_layer_sizes = k.present("hidden_layer_sizes") ? k.u64_list("hidden_layer_sizes")
                                                              : std::vector<std::uint64_t>{100};
  config.alpha = k.f64("alpha");
  config.learning_rate_init = k.f64("learning_rate_init");
  config.max_iter = k.u64("max_iter");
  config.tol = 1e-4;
  const std::string& solver = k.word("solver");
  // Anything but "sgd" becomes Adam, so a third solver word needs its own test as well as its
  // entry in kSolverWords.
  config.solver = solver == "sgd" ? ml::MlpSolver::Sgd : ml::MlpSolver::Adam;
  const std::string& activation = k.word("activation");
  config.activation = activation == "tanh"       ? ml::MlpActivation::Tanh
                      : activation == "logistic" ? ml::MlpActivation::Logistic
                                                 : ml::MlpActivation::Relu;
  return config;
}
// Both perceptrons are built from the same MlpConfig, so the config type cannot tell which one is
// wanted. These two functions make the choice by factory and take the place of boxed_build in the
// specs.
std::unique_ptr<ml::Estimator> build_mlp_classifier(const KwArgs& k) { return ml::make_mlp_classifier(mlp_config(k)); }
std::unique_ptr<ml::Estimator> build_mlp_regressor(const KwArgs& k) { return ml::make_mlp_regressor(mlp_config(k)); }

// "clip" is the fall-through case; "nan" and "error" are tested by name.
ml::IsotonicRegression isotonic_config(const KwArgs& k) {
  const std::string& word = k.word("out_of_bounds");
  return {.increasing = k.flag("increasing"),
          .out_of_bounds = word == "nan"     ? ml::OutOfBounds::Nan
                           : word == "error" ? ml::OutOfBounds::Error
                                             : ml::OutOfBounds::Clip};
}
ml::CalibratedClassifierCV calibrated_config(const KwArgs& k) {
  // Only "isotonic" is compared; "sigmoid", the default, is the other arm.
  return {.method = k.word("method") == "isotonic" ? ml::CalibrationMethod::Isotonic : ml::CalibrationMethod::Sigmoid,
          .cv = k.u64("cv")};
}
ml::PlsConfig pls_config(const KwArgs& k) {
  return {.n_components = k.u64("n_components"),
          .max_iter = k.u64("max_iter"),
          .tol = k.f64("tol"),
          .scale = k.flag("scale")};
}
// Has no scale entry, unlike pls_config: kCcaKeywords does not define that keyword, so it must not
// be looked up here.
ml::CcaConfig cca_config(const KwArgs& k) {
  return {.n_components = k.u64("n_components"), .max_iter = k.u64("max_iter"), .tol = k.f64("tol")};
}
ml::GaussianNB gaussian_nb_config(const KwArgs& k) { return {.var_smoothing = k.f64("var_smoothing")}; }
// From Python the threshold is always set and the class priors always learned.
ml::BernoulliNB bernoulli_nb_config(const KwArgs& k) {
  // binarize comes before alpha, the reverse of the Python signature, because the initialisers
  // follow the struct's field order. The values are looked up by name, so the difference has no
  // effect on callers.
  return {.binarize = k.f64("binarize"), .alpha = k.f64("alpha"), .learn_class_prior = true};
}
ml::MultinomialNB multinomial_nb_config(const KwArgs& k) {
  // As with BernoulliNB, learn_class_prior is fixed and cannot be set from Python.
  return {.alpha = k.f64("alpha"), .learn_class_prior = true};
}
ml::LabelPropagation label_propagation_config(const KwArgs& k) {
  return {.n_neighbors = k.u64("n_neighbors"), .max_iter = k.u64("max_iter"), .tol = k.f64("tol"),
          .gamma = k.f64("gamma")};
}
ml::LabelSpreading label_spreading_config(const KwArgs& k) {
  return {.n_neighbors = k.u64("n_neighbors"),
          .max_iter = k.u64("max_iter"),
          .tol = k.f64("tol"),
          .gamma = k.f64("gamma"),
          .alpha = k.f64("alpha")};
}

}  // namespace

// A macro rather than a constant, because only adjacent string literals are joined by the
// compiler: the class's opening sentence and this text become one literal in each perceptron spec.
#define RUDIVIR_MLP_ARGS                                                          \
  "\n\nArgs:\n    hidden_layer_sizes: List of hidden layer sizes (default [100]).\n" \
  "    activation: \"relu\", \"tanh\", or \"logistic\" (default \"relu\").\n"      \
  "    solver: \"adam\" or \"sgd\" (default \"adam\").\n"                          \
  "    alpha: L2 regularization (default 1e-4).\n"                                 \
  "    learning_rate_init: Initial learning rate (default 0.001).\n"               \
  "    max_iter: Maximum epochs (default 200).\n"                                  \
  "    random_state: Random seed (None = non-deterministic)."
// Must list the keywords of kMlpKeywords with their defaults. hidden_layer_sizes shows None
// because the [100] is filled in later, by mlp_config.
#define RUDIVIR_MLP_SIGNATURE                                                                             \
  "hidden_layer_sizes=None, activation=\"relu\", solver=\"adam\", alpha=1e-4, learning_rate_init=0.001, " \
  "max_iter=200, random_state=None"
// Ends without a newline so that a spec can extend it: PLSRegression appends "\n    scale: ..."
// while CCA uses the text as it stands.
#define RUDIVIR_CROSS_ARGS                                                  \
  "\n\nArgs:\n    n_components: Number of components (default 2).\n"       \
  "    max_iter: Maximum NIPALS iterations (default 500).\n"                \
  "    tol: Convergence tolerance (default 1e-6)."

// boxed_build takes the config function as a template argument, which leaves a plain function
// pointer for .build. The fields not set here, such as repr and none_text, keep the defaults of
// ClassSpec.
constexpr ClassSpec kLinearDiscriminantAnalysisSpec{
    .name = "LinearDiscriminantAnalysis",
    .signature = "n_components=None, shrinkage=None",
    .doc = "Linear Discriminant Analysis classifier.\n\nArgs:\n"
           "    n_components: Number of components for reduction (None = auto).\n"
           "    shrinkage: Shrinkage parameter (None = no shrinkage).",
    .keywords = kLdaKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&lda_config>,
};
constexpr ClassSpec kQuadraticDiscriminantAnalysisSpec{
    .name = "QuadraticDiscriminantAnalysis",
    .signature = "reg_param=0.0",
    .doc = "Quadratic Discriminant Analysis classifier.\n\nArgs:\n"
           "    reg_param: Regularization for per-class covariance (default 0.0).",
    .keywords = kQdaKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&qda_config>,
};
constexpr ClassSpec kGaussianProcessRegressorSpec{
    .name = "GaussianProcessRegressor",
    .signature = "kernel=\"rbf\", alpha=1e-10, n_restarts_optimizer=5, random_state=None",
    .doc = "Gaussian Process Regressor.\n\nArgs:\n"
           "    kernel: Kernel type string: \"rbf\" (default), \"matern\", \"white\", \"constant\".\n"
           "    alpha: Noise level (default 1e-10).\n"
           "    n_restarts_optimizer: Number of optimizer restarts (default 5).\n"
           "    random_state: Random seed (None = non-deterministic).",
    .keywords = kGprKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&gpr_config>,
};
// Differs from kMLPRegressorSpec in name, opening sentence, score kind and builder. The score kind
// and the builder must agree, as nothing in the spec ties one to the other.
constexpr ClassSpec kMLPClassifierSpec{
    .name = "MLPClassifier",
    .signature = RUDIVIR_MLP_SIGNATURE,
    .doc = "Multi-Layer Perceptron classifier." RUDIVIR_MLP_ARGS,
    .keywords = kMlpKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_mlp_classifier,
};
constexpr ClassSpec kMLPRegressorSpec{
    .name = "MLPRegressor",
    .signature = RUDIVIR_MLP_SIGNATURE,
    .doc = "Multi-Layer Perceptron regressor." RUDIVIR_MLP_ARGS,
    .keywords = kMlpKeywords,
    .score = ScoreKind::Regressor,
    .build = &build_mlp_regressor,
};
constexpr ClassSpec kIsotonicRegressionSpec{
    .name = "IsotonicRegression",
    .signature = "increasing=True, out_of_bounds=\"clip\"",
    .doc = "Isotonic (monotonic) regression.\n\nArgs:\n"
           "    increasing: Whether the fit should be non-decreasing (default True).\n"
           "    out_of_bounds: \"clip\" (default), \"nan\", or \"error\".",
    .keywords = kIsotonicKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&isotonic_config>,
};
constexpr ClassSpec kCalibratedClassifierCVSpec{
    .name = "CalibratedClassifierCV",
    .signature = "method=\"sigmoid\", cv=5",
    .doc = "Probability calibration with cross-validation.\n\nArgs:\n"
           "    method: \"sigmoid\" (default) or \"isotonic\".\n"
           "    cv: Number of CV folds (default 5).",
    .keywords = kCalibratedKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&calibrated_config>,
};
// Scored as a regressor, as is CCA below. The scale line is added after the shared text because
// CCA has no such keyword.
constexpr ClassSpec kPLSRegressionSpec{
    .name = "PLSRegression",
    .signature = "n_components=2, max_iter=500, tol=1e-6, scale=True",
    .doc = "Partial Least Squares Regression." RUDIVIR_CROSS_ARGS "\n    scale: Whether to scale X and Y (default True).",
    .keywords = kPlsKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&pls_config>,
};
constexpr ClassSpec kCCASpec{
    .name = "CCA",
    .signature = "n_components=2, max_iter=500, tol=1e-6",
    .doc = "Canonical Correlation Analysis." RUDIVIR_CROSS_ARGS,
    .keywords = kCcaKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&cca_config>,
};
// The naive Bayes classes document their signature alone.
constexpr ClassSpec kGaussianNBSpec{
    .name = "GaussianNB",
    .signature = "var_smoothing=1e-9",
    .keywords = kGaussianNbKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&gaussian_nb_config>,
};
// The signature puts alpha first, in the order of kBernoulliNbKeywords, not in the field order
// used by bernoulli_nb_config.
constexpr ClassSpec kBernoulliNBSpec{
    .name = "BernoulliNB",
    .signature = "alpha=1.0, binarize=0.0",
    .keywords = kBernoulliNbKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&bernoulli_nb_config>,
};
constexpr ClassSpec kMultinomialNBSpec{
    .name = "MultinomialNB",
    .signature = "alpha=1.0",
    .keywords = kMultinomialNbKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&multinomial_nb_config>,
};
// The argument must be a string literal, as it is joined to its neighbours. It replaces only the
// bare max_iter; the one inside quotes is untouched, so LabelPropagation reads "max_iter: Max
// propagation iterations (default 30).".
#define RUDIVIR_GRAPH_ARGS(max_iter)                                 \
  "\n\nArgs:\n    n_neighbors: k-NN graph neighbors (default 7).\n" \
  "    max_iter: " max_iter " (default 30).\n"                       \
  "    tol: Convergence tolerance (default 1e-3).\n"                 \
  "    gamma: RBF bandwidth (default 20.0)."
constexpr ClassSpec kLabelPropagationSpec{
    .name = "LabelPropagation",
    .signature = "n_neighbors=7, max_iter=30, tol=1e-3, gamma=20.0",
    .doc = "Semi-supervised label propagation." RUDIVIR_GRAPH_ARGS("Max propagation iterations"),
    .keywords = kLabelPropagationKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&label_propagation_config>,
};
// Adds the alpha line after the shared graph text, matching the one extra keyword in
// kLabelSpreadingKeywords.
constexpr ClassSpec kLabelSpreadingSpec{
    .name = "LabelSpreading",
    .signature = "n_neighbors=7, max_iter=30, tol=1e-3, gamma=20.0, alpha=0.2",
    .doc = "Semi-supervised label spreading (with clamping)." RUDIVIR_GRAPH_ARGS(
        "Max iterations") "\n    alpha: Clamping factor (default 0.2).",
    .keywords = kLabelSpreadingKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&label_spreading_config>,
};
#undef RUDIVIR_MLP_ARGS
#undef RUDIVIR_MLP_SIGNATURE
#undef RUDIVIR_CROSS_ARGS
#undef RUDIVIR_GRAPH_ARGS

// ---- one-vs-rest and one-vs-one ---------------------------------------------------

namespace {

// The text of the Python error in flight (str() of the exception), which is cleared.
std::string error_str(py::error_already_set& error) {
  // str() runs the exception class's own __str__, which can raise in turn; the inner handler then
  // supplies a fixed text so that the first failure can still be reported. The interpreter lock
  // must be held.
  try {
    return py::str(error.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    return "<str() failed>";
  }
}

// A base of a registered Python class: each fit works on a fresh copy.deepcopy
// of the instance (taken under the interpreter lock), so the per-class and
// per-pair models never share one instance.
class DeepCopiedPyEstimator final : public ml::Estimator {
 public:
  // name is used only in error messages, instance is the object to copy, and shared answers
  // whatever does not need a fresh copy, such as get_params and kind.
  DeepCopiedPyEstimator(std::string name, py::handle instance, std::shared_ptr<const ml::Estimator> shared)
      : name_(std::move(name)), instance_(instance), shared_(std::move(shared)) {}

  std::expected<std::unique_ptr<ml::Predictor>, ml::MlError> fit(ml::MatrixView x, ml::VectorView y,
                                                                 const ml::FitOptions& options) const override {
    // Declared outside the block so that the copied estimator survives it, while the lock and the
    // temporary Python objects do not.
    std::unique_ptr<ml::Estimator> copy;
    {
      // A fit may be called on a thread that does not hold the lock. Once the interpreter is
      // shutting down the lock cannot be had, and that becomes an ordinary error value before any
      // Python object is touched.
      auto gil = GilAcquire::try_acquire();
      if (!gil) return std::unexpected(ml::MlError::invalid_input(name_ + ": the Python interpreter is shutting down"));
      try {
        // deepcopy may run the class's own __deepcopy__, so arbitrary Python code can run, and
        // raise, at this point. The handler below turns such an exception into an MlError.
        py::object copied = py::module_::import("copy").attr("deepcopy")(py::handle(instance_.get()));
        // copied drops its reference at the end of the try block, still under the lock; reference
        // counts must not be changed without it.
        copy = py_estimator_from_object(copied);
      } catch (py::error_already_set& error) {
        const std::string text = error_str(error);
        return std::unexpected(ml::MlError::invalid_input(name_ + " could not be copied: " + text));
      }
      // Reached without an exception when the copy is not an instance of a registered class, which
      // a custom __deepcopy__ can bring about.
      if (!copy) return std::unexpected(ml::MlError::invalid_input(name_ + " could not be copied: not registered"));
    }
    // Runs after the block has ended, so the lock taken above for copying is not kept for the
    // length of the fit.
    return copy->fit(x, y, options);
  }
  // Reads from the shared estimator, so asking for parameters costs no deep copy.
  ml::ParamMap get_params() const override { return shared_->get_params(); }
  std::expected<std::unique_ptr<ml::Estimator>, ml::MlError> set_params(const ml::ParamMap& params) const override {
    return shared_->set_params(params);
  }
  std::unique_ptr<ml::Estimator> clone_box() const override {
    auto gil = GilAcquire::try_acquire();  // a new reference to the same instance
    // clone_box has no way to report an error, so without the lock it returns a clone with no
    // instance. fit asks for the lock before it uses instance_, so it stops there as long as the
    // lock is unavailable.
    if (!gil) return std::make_unique<DeepCopiedPyEstimator>(name_, py::handle(), shared_);
    // The clone refers to the same Python instance; the actual copying is left to fit, which makes
    // a new one on each call.
    return std::make_unique<DeepCopiedPyEstimator>(name_, py::handle(instance_.get()), shared_);
  }
  ml::EstimatorKind kind() const override { return shared_->kind(); }
  // Holds whatever the wrapped estimator reports, since each fit here goes through Python objects.
  bool serial_only() const override { return true; }

 private:
  std::string name_;
  PyRef instance_;
  std::shared_ptr<const ml::Estimator> shared_;
};

// Takes the place of a settings struct in the two ConcreteDefs: for these classes the wrapped
// estimator is the whole configuration. The pointee is const, so a fit through it cannot change
// it.
struct MulticlassBase {
  std::shared_ptr<const ml::Estimator> estimator;  // never fitted itself
};

// ConcreteDef needs a configure function, but multiclass_new fills the config itself. The throw
// makes it plain if some other path tries to build these classes from keywords.
MulticlassBase no_configure(const KwArgs&) { throw std::logic_error("multiclass classes bind their own argument"); }

// The float kind is not used to read a number: multiclass_new takes the bound argument as a bare
// object and gives it to multiclass_base.
constexpr Keyword kMulticlassKeywords[] = {required_kw(float_kw("estimator"))};

constexpr ClassSpec kOneVsRestSpec{
    .name = "OneVsRestClassifier",
    .signature = "estimator",
    .doc = "One-vs-Rest multiclass strategy wrapping a binary estimator.\n\nArgs:\n"
           "    estimator: A supervised estimator to clone per class.",
    .keywords = kMulticlassKeywords,
    .score = ScoreKind::Classifier,
};
constexpr ClassSpec kOneVsOneSpec{
    .name = "OneVsOneClassifier",
    .signature = "estimator",
    .doc = "One-vs-One multiclass strategy wrapping a binary estimator.\n\nArgs:\n"
           "    estimator: A supervised estimator to clone per class pair.",
    .keywords = kMulticlassKeywords,
    .score = ScoreKind::Classifier,
};

// Forward declarations for the same reason as above: the definitions below and the tables refer to
// each other.
extern PyMethodDef kOneVsRestMethods[];
extern PyMethodDef kOneVsOneMethods[];
constexpr ConcreteDef<MulticlassBase, ml::FittedOneVsRest> kOneVsRest{kOneVsRestSpec, &no_configure,
                                                                      kOneVsRestMethods};
constexpr ConcreteDef<MulticlassBase, ml::FittedOneVsOne> kOneVsOne{kOneVsOneSpec, &no_configure, kOneVsOneMethods};

// The base the wrappers clone: the extracted estimator, or for a registered
// Python class the deep-copying form over the same instance.
std::shared_ptr<const ml::Estimator> multiclass_base(py::handle object) {
  std::shared_ptr<const ml::Estimator> extracted = extract_estimator(object);
  // The cheap test comes first, so an estimator that is not serial-only is returned at once. The
  // second call is made only to see whether the class is registered; its result is dropped. A
  // serial-only estimator of an unregistered class is also used directly.
  if (!extracted->serial_only() || py_estimator_from_object(object) == nullptr) return extracted;
  return std::make_shared<DeepCopiedPyEstimator>(type_name_or_unknown(object), object, std::move(extracted));
}

// Does by hand what a constructor would: binds the argument, resolves the base, allocates the
// object, then constructs its C++ members in place.
template <const auto& Def>
PyObject* multiclass_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  using Object = concrete_object_t<Def>;
  return guarded_call([&]() -> PyObject* {
    const ClassInfo& info = concrete_info<Def>();
    PyObject* given[1] = {nullptr};
    bind_constructor_objects(info, args, kwargs, given);
    // Resolved before the allocation, so an unsuitable argument raises while there is no
    // half-built object to clean up.
    MulticlassBase base{multiclass_base(given[0])};
    // tp_alloc returns zeroed memory and runs no C++ constructors. Until the placement news below
    // have run, the members must not be used.
    PyObject* self = checked(type->tp_alloc(type, 0));
    auto& o = *reinterpret_cast<Object*>(self);
    new (&o.borrow) BorrowFlag();
    // Left empty, as the only argument lives in config. A member added to the object type would
    // need its own placement new in this sequence.
    new (&o.args) KwArgs();
    new (&o.config) MulticlassBase(std::move(base));
    // Starts with no model; a successful fit puts one there, and predict and score look for it.
    new (&o.fitted) decltype(o.fitted)();
    o.info = &info;
    return self;
  });
}

// Engine is the library's multiclass wrapper and must produce the fitted type named in Def. It is
// a separate parameter because ConcreteDef records the fitted type but not the wrapper.
template <const auto& Def, typename Engine>
PyObject* multiclass_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[2];
    bind_arguments(o.info->fit_name, {"x", "y"}, 2, args, nargs, kwnames, given);
    // Taken before the arrays are converted and held until the lambda returns, so it covers both
    // the conversion and the fit.
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    const ArrayArg y = vector_arg("y", given[1], o.info->spec.none_text);
    // Makes a temporary wrapper for each fit around the shared base estimator, so nothing but the
    // fitted result carries over from one fit to the next.
    fit_and_store(o, [&](const MulticlassBase& c) { return Engine{c.estimator}.fit(x.matrix(), y.vector()); });
    Py_RETURN_NONE;
  });
}

template <const auto& Def>
PyObject* multiclass_score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[2];
    bind_arguments(o.info->score_name, {"x", "y"}, 2, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    const ArrayArg y = vector_arg("y", given[1], o.info->spec.none_text);
    // Uses the not_fitted_property text, where gmm_predict and rbm_transform use not_fitted_call.
    // The lookup comes after the arguments are read, so a bad x or y is reported before a missing
    // model.
    auto model = model_or_raise(o, o.info->not_fitted_property);
    std::expected<std::vector<double>, ml::MlError> predicted;
    double score = 0.0;
    {
      // Both the prediction and the scoring run without the lock. They work on the views of x and
      // y, whose owners stay alive in this frame.
      GilRelease unlocked;
      predicted = model->predict(x.matrix());
      // Computed only for a successful prediction, since dereferencing a failed expected is not
      // allowed. The initial 0.0 is not returned after a failure, because unwrap_ml raises first.
      if (predicted) score = ml::multiclass_accuracy(*predicted, y.vector());
    }
    unwrap_ml(std::move(predicted));
    return checked(PyFloat_FromDouble(score));
  });
}

// Expands to the complete rows of a table, end marker included, so further methods belong before
// kMethodEnd inside the macro. Only fit needs Engine; predict and score work from the fitted model
// that Def names.
#define RUDIVIR_MULTICLASS_METHODS(Def, Engine)                                                                  \
  {"fit", fastcall<&multiclass_fit<Def, Engine>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedFitDoc},           \
      {"predict", fastcall<&supervised_predict<Def>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedPredictDoc}, \
      {"score", fastcall<&multiclass_score<Def>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedScoreDoc},       \
      kMethodEnd

PyMethodDef kOneVsRestMethods[] = {RUDIVIR_MULTICLASS_METHODS(kOneVsRest, ml::OneVsRestClassifier)};
PyMethodDef kOneVsOneMethods[] = {RUDIVIR_MULTICLASS_METHODS(kOneVsOne, ml::OneVsOneClassifier)};
#undef RUDIVIR_MULTICLASS_METHODS

// Builds the Python type on the first call and returns the same one afterwards. The static belongs
// to the template instance, so the two multiclass classes have a cache each. If creation raises,
// the pointer stays null and the next call tries again.
template <const auto& Def>
py::handle multiclass_class() {
  static PyObject* type = nullptr;  // made and read with the interpreter lock held
  if (type == nullptr) {
    const PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&multiclass_new<Def>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&concrete_dealloc<Def>)},
        {Py_tp_repr, reinterpret_cast<void*>(&concrete_repr<Def>)},
        {Py_tp_methods, Def.methods},
    };
    // The size given here is what tp_alloc reserves, so it must be that of the object
    // multiclass_new fills in. release() keeps the reference for the life of the process; callers
    // get a borrowed handle.
    type = make_class_type(concrete_info<Def>().spec, sizeof(concrete_object_t<Def>), slots).release().ptr();
  }
  return type;
}

}  // namespace

// Repeated calls add the same type object, since multiclass_class keeps it; isinstance checks
// therefore agree whichever module the name was added to.
void add_one_vs_rest(py::module_& module, const char* name) { add_to_module(module, name, multiclass_class<kOneVsRest>()); }
void add_one_vs_one(py::module_& module, const char* name) { add_to_module(module, name, multiclass_class<kOneVsOne>()); }

}  // namespace rudivir::python::ml_area
