// The preprocessing classes of rudivir.ml, each a concrete class of the frame
// over one engine configuration and fitted model of src/ml/preprocessing, and
// train_test_split. Every method converts its array with the interpreter lock
// held, runs the engine without it, and (for transforms) computes on a snapshot
// of the fitted model, so a refit never disturbs a transform in flight. A failed
// fit leaves the earlier model in place.
#include "ml/preprocessing.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/concrete_class.h"
#include "ml/estimator_class.h"
#include "ml/estimator_class_add.h"
#include "ml/ml_error.h"
#include "ml/preprocessing/categorical_encoders.h"
#include "ml/preprocessing/iterative_imputer.h"
#include "ml/preprocessing/knn_imputer.h"
#include "ml/preprocessing/label_encoders.h"
#include "ml/preprocessing/polynomial_features.h"
#include "ml/preprocessing/power_transformer.h"
#include "ml/preprocessing/quantile_transformer.h"
#include "ml/preprocessing/row_transforms.h"
#include "ml/preprocessing/scalers.h"
#include "ml/preprocessing/simple_imputer.h"
#include "ml/preprocessing/standard_scaler_transformer.h"
#include "ml/selection/split.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

using ml::MatrixView;
using ml::MlError;
using ml::VectorView;

// ---- method bodies shared by the classes ----------------------------------------

// What a method takes: a feature matrix `x` or a label vector `y`.
enum class Input : unsigned char { X, Y };

// The same word is the keyword a Python caller may use and the name passed to argument binding, so
// encoders of labels are called with y= rather than x=.
template <Input In>
constexpr std::string_view kInputName = In == Input::X ? "x" : "y";

// Both branches return the same ArrayArg type, but a matrix and a vector are converted by
// different functions. none selects the wording used when the caller passes None.
template <Input In>
ArrayArg input_arg(PyObject* object, NoneText none) {
  if constexpr (In == Input::X) {
    return matrix_arg("x", object, none);
  } else {
    return vector_arg("y", object, none);
  }
}

// The return type follows In: a MatrixView for X, a VectorView for Y. Either one borrows from arg,
// which has to outlive it.
template <Input In>
auto view_of(const ArrayArg& arg) {
  if constexpr (In == Input::X) {
    return arg.matrix();
  } else {
    return arg.vector();
  }
}

// This pair of overloads lets transform_method end in the same way for engines that return a
// matrix and for the label encoder, which returns a vector.
py::object to_array(ml::Matrix&& m) { return matrix_from(std::move(m)); }
py::object to_array(std::vector<double>&& v) { return vector_from(std::move(v)); }

enum class Method : unsigned char { FitTransform, InverseTransform };

// "<Name>.fit_transform" and "<Name>.inverse_transform", for binding errors.
template <const auto& Def>
const std::string& method_name(Method method) {
  // One pair of strings exists per definition, built on the first call and kept until the program
  // ends, so the returned reference stays valid. The language makes this first initialisation
  // thread-safe.
  static const std::string fit_transform = std::string(Def.spec.name) + ".fit_transform";
  static const std::string inverse = std::string(Def.spec.name) + ".inverse_transform";
  return method == Method::FitTransform ? fit_transform : inverse;
}

// fit(x): Fit(config, view) gives the new model or an MlError.
template <const auto& Def, Input In, auto Fit>
PyObject* fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // CPython calls this function through a C pointer, so the whole body runs inside guarded_call
  // and no C++ exception travels through the interpreter's frames.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[1];
    // Arguments are bound before the borrow is taken, so a call with the wrong arguments never
    // touches the object's state.
    bind_arguments(o.info->fit_name, {kInputName<In>}, 1, args, nargs, kwnames, given);
    // Held until the return, so it covers the array conversion as well as the engine run.
    SharedBorrow borrow(o.borrow);
    const ArrayArg input = input_arg<In>(given[0], o.info->spec.none_text);
    // The view is made inside the callback from input, which stays alive until fit_and_store is
    // done. Fit gets only the configuration and the data, not the earlier model.
    fit_and_store(o, [&](const auto& config) { return Fit(config, view_of<In>(input)); });
    Py_RETURN_NONE;
  });
}

// transform(x) and inverse_transform(y): Op(model, view) on a snapshot of the model.
template <const auto& Def, Input In, auto Op, bool Inverse = false>
PyObject* transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[1];
    // Inverse changes nothing but the name given to argument binding; the work itself is decided
    // by Op.
    const std::string& name = Inverse ? method_name<Def>(Method::InverseTransform) : o.info->transform_name;
    bind_arguments(name, {kInputName<In>}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg input = input_arg<In>(given[0], o.info->spec.none_text);
    // The snapshot is taken before the interpreter lock is released. It keeps this model alive
    // even if another fit replaces it during the computation.
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // Declared outside the block so that it outlives the unlocked part. The type is whatever Op
    // returns, a std::expected around a matrix or a vector.
    decltype(Op(*model, view_of<In>(input))) result;
    {
      GilRelease unlocked;
      result = Op(*model, view_of<In>(input));
    }
    // Unwrapping can raise and the array is a Python object, so both happen with the lock held
    // again. release() hands the one reference to CPython, which expects a new reference from a
    // method.
    return to_array(unwrap_ml(std::move(result))).release().ptr();
  });
}

// transform(x) for models that write into a buffer: the result array is made
// first by Allocate(model, x) and Op(model, x, out) fills it without the lock, so
// no engine matrix is zero-filled and then handed over.
// The result array of a transform that keeps the input's shape, uninitialised.
template <typename Model>
NewArray same_shape(const Model&, MatrixView x) {
  // Because the memory is not initialised, the operation that fills it must write every value.
  return new_matrix(x.rows, x.cols);
}

// An uninitialised rows x width result; an output too large to address fails as
// a failed allocation would (MemoryError).
NewArray addressable_matrix(std::size_t rows, std::size_t width) {
  // Dividing avoids an overflow that multiplying would hide. On a 64-bit platform, 2^40 rows by
  // 2^30 columns would wrap to 0, but here 2^40 exceeds the limit divided by 2^30, about 2^30, and
  // the call throws. The zero test guards the division and lets a result without columns through.
  if (width != 0 && rows > std::vector<double>().max_size() / width) throw std::bad_alloc();
  return new_matrix(rows, width);
}

// By default the output has the shape of x. Allocate comes before In, so a method on labels has to
// name its allocator as well.
template <const auto& Def, auto Op, auto Allocate = &same_shape<typename std::decay_t<decltype(Def)>::model_type>,
          Input In = Input::X>
PyObject* transform_into_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[1];
    bind_arguments(o.info->transform_name, {kInputName<In>}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg input = input_arg<In>(given[0], o.info->spec.none_text);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    const auto x = view_of<In>(input);
    // The array is created while the lock is held, as any Python object must be. Nothing else
    // refers to it yet, so the engine can fill its buffer without the lock.
    NewArray out = Allocate(*model, x);
    // A default-made value means success, and the engine call overwrites it.
    std::expected<void, MlError> done;
    {
      GilRelease unlocked;
      done = Op(*model, x, out.data);
    }
    // On an error the array is released as the call unwinds, so a partly written result never
    // reaches the caller.
    if (!done) error_from_display(done.error());
    return out.array.release().ptr();
  });
}

// fit_transform(x): Op(config, x) gives the model and the transformed x at once.
template <const auto& Def, auto Op>
PyObject* fit_transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Differs from fit followed by transform in that the engine makes one call and returns the model
  // and the output together.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    using Model = typename std::decay_t<decltype(Def)>::model_type;
    PyObject* given[1];
    bind_arguments(method_name<Def>(Method::FitTransform), {"x"}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    // The input is always a matrix here, so there is no In parameter; no label class offers this
    // method.
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    std::optional<MlError> failed;
    ml::Matrix output;
    {
      GilRelease unlocked;
      auto done = Op(o.config, x.matrix());
      if (done) {
        // The earlier model is replaced only on this branch, so it survives a failed call.
        // Transforms already running hold their own pointer to the old one.
        o.fitted.store(std::make_shared<const Model>(std::move(done->model)));
        output = std::move(done->output);
      } else {
        // The error is kept until the lock is back, since it cannot be raised from the unlocked
        // block.
        failed.emplace(std::move(done.error()));
      }
    }
    if (failed) error_from_display(*failed);
    return matrix_from(std::move(output)).release().ptr();
  });
}

template <const auto& Def>
PyObject* get_params_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    // An empty name list, a count of zero and no target slots: the method takes no arguments.
    bind_arguments(o.info->get_params_name, std::span<const std::string_view>{}, 0, args, nargs, kwnames, nullptr);
    SharedBorrow borrow(o.borrow);
    // Reads the configuration and never the fitted model, so it also works before the first fit.
    return param_dict(o.config.get_params()).release().ptr();
  });
}

// A fitted per-feature statistic as a new 1-D array.
template <const auto& Def, auto Member>
PyObject* statistic_property(PyObject* self, void*) {
  // Reading a statistic before fit raises with the wording meant for properties, not the one used
  // for method calls.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    // Member is a pointer to a data member fixed at compile time, so one body serves mean_ and
    // scale_. The model is shared and const, so the vector is read and not moved out.
    return vector_from((*model).*Member).release().ptr();
  });
}

// The engine operations in the shape the bodies call them.
template <typename Config>
auto engine_fit(const Config& config, MatrixView x) {
  // Free functions are needed here because the method bodies call Fit(config, x) and Op(model, x)
  // as plain functions, which a pointer to a member function does not allow.
  return config.fit(x);
}
template <typename Config>
auto engine_fit_transform(const Config& config, MatrixView x) {
  return config.fit_transform(x);
}
template <typename Model, typename View>
auto engine_transform(const Model& model, View x) {
  // View is a parameter because the label encoder takes a vector where the others take a matrix;
  // the method tables name it explicitly.
  return model.transform(x);
}
template <typename Model>
std::expected<void, MlError> engine_transform_into(const Model& model, MatrixView x, double* out) {
  // out must have room for the whole result; the allocator chosen for the method is what
  // guarantees it.
  return model.transform_into(x, out);
}

// With these flags CPython passes an argument array, a count and a tuple of keyword names, which
// is the parameter list of the method bodies above.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
// CPython reads a method table until it meets a null name, so every table has to end with this
// entry.
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};
// The same terminator for property tables.
constexpr PyGetSetDef kPropertyEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- scalers ---------------------------------------------------------------------

constexpr Keyword kStandardKeywords[] = {bool_kw("with_mean", true), bool_kw("with_std", true)};
// The signature repeats the names and defaults of the keyword table as text, and the doc repeats
// them once more, so all three change together. This holds for each spec that has keywords.
constexpr ClassSpec kStandardSpec{
    .name = "StandardScaler",
    .signature = "with_mean=True, with_std=True",
    .doc = "StandardScaler: zero mean, unit variance.\n\nArgs:\n"
           "    with_mean: Whether to center data to zero mean (default True).\n"
           "    with_std: Whether to scale to unit variance (default True).",
    .keywords = kStandardKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// Filled by position: both values are bool, so swapping them would compile and exchange their
// meaning without any message.
ml::StandardScaler standard_config(const KwArgs& k) { return {k.flag("with_mean"), k.flag("with_std")}; }
// Declared ahead because the two definitions need each other: kStandard points at the table, and
// the table's functions take kStandard as a template argument. The same pattern repeats for every
// class below.
extern PyMethodDef kStandardMethods[];
extern PyGetSetDef kStandardProperties[];
constexpr ConcreteDef<ml::StandardScaler, ml::StandardScalerModel> kStandard{kStandardSpec, &standard_config,
                                                                            kStandardMethods, kStandardProperties};
// Not const, because CPython takes these tables through non-const pointers. They also have to live
// as long as the type does, which static storage provides.
PyMethodDef kStandardMethods[] = {
    {"fit", fastcall<&fit_method<kStandard, Input::X, &engine_fit<ml::StandardScaler>>>(), kFastcall,
     "fit($self, x)\n--\n\nLearn the per-feature means and scales of x."},
    {"fit_transform", fastcall<&fit_transform_method<kStandard, &engine_fit_transform<ml::StandardScaler>>>(),
     kFastcall, "fit_transform($self, x)\n--\n\nFit on x and return x standardised."},
    {"transform", fastcall<&transform_into_method<kStandard, &engine_transform_into<ml::StandardScalerModel>>>(),
     kFastcall, "transform($self, x)\n--\n\nStandardise x with the fitted statistics."},
    {"get_params", fastcall<&get_params_method<kStandard>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// The null setters make both attributes read-only, so an assignment from Python raises
// AttributeError.
PyGetSetDef kStandardProperties[] = {
    {"mean_", &statistic_property<kStandard, &ml::StandardScalerModel::mean>, nullptr, "Per-feature means.",
     nullptr},
    {"scale_", &statistic_property<kStandard, &ml::StandardScalerModel::scale>, nullptr,
     "Per-feature scale (std).", nullptr},
    kPropertyEnd,
};

// The two percentiles are separate keywords, not a pair, so each can be given or left out by
// itself.
constexpr Keyword kRobustKeywords[] = {bool_kw("with_centering", true), bool_kw("with_scaling", true),
                                       float_kw("quantile_range_low", 25.0), float_kw("quantile_range_high", 75.0)};
constexpr ClassSpec kRobustSpec{
    .name = "RobustScaler",
    .signature = "with_centering=True, with_scaling=True, quantile_range_low=25.0, quantile_range_high=75.0",
    .doc = "RobustScaler: scales using median and interquartile range (IQR).\n\nArgs:\n"
           "    with_centering: Center data by median (default True).\n"
           "    with_scaling: Scale data by IQR (default True).\n"
           "    quantile_range_low: Low percentile (default 25.0).\n"
           "    quantile_range_high: High percentile (default 75.0).",
    .keywords = kRobustKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// The fields are named in the order the engine struct declares them, as C++20 requires, which is
// not the order of the Python keywords. Each value is looked up by name, so the difference has no
// effect.
ml::RobustScaler robust_config(const KwArgs& k) {
  return {.quantile_range_low = k.f64("quantile_range_low"),
          .quantile_range_high = k.f64("quantile_range_high"),
          .with_centering = k.flag("with_centering"),
          .with_scaling = k.flag("with_scaling")};
}
extern PyMethodDef kRobustMethods[];
// The fourth argument is left out because the class has no fitted properties; of the classes here
// only StandardScaler passes one.
constexpr ConcreteDef<ml::RobustScaler, ml::RobustScalerModel> kRobust{kRobustSpec, &robust_config, kRobustMethods};
PyMethodDef kRobustMethods[] = {
    {"fit", fastcall<&fit_method<kRobust, Input::X, &engine_fit<ml::RobustScaler>>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"fit_transform", fastcall<&fit_transform_method<kRobust, &engine_fit_transform<ml::RobustScaler>>>(), kFastcall,
     "fit_transform($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kRobust, &engine_transform_into<ml::RobustScalerModel>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    {"get_params", fastcall<&get_params_method<kRobust>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};

// The target range is two separate numbers, read back in the same order by minmax_config.
constexpr Keyword kMinMaxKeywords[] = {float_kw("feature_range_min", 0.0), float_kw("feature_range_max", 1.0)};
constexpr ClassSpec kMinMaxSpec{
    .name = "MinMaxScaler",
    .signature = "feature_range_min=0.0, feature_range_max=1.0",
    .doc = "MinMaxScaler: scales features to a given range.\n\nArgs:\n"
           "    feature_range_min: Minimum of target range (default 0.0).\n"
           "    feature_range_max: Maximum of target range (default 1.0).",
    .keywords = kMinMaxKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
ml::MinMaxScaler minmax_config(const KwArgs& k) {
  // Filled by position, lower bound first; both are double, so the compiler would not notice an
  // exchange.
  return {k.f64("feature_range_min"), k.f64("feature_range_max")};
}
extern PyMethodDef kMinMaxMethods[];
constexpr ConcreteDef<ml::MinMaxScaler, ml::MinMaxScalerModel> kMinMax{kMinMaxSpec, &minmax_config, kMinMaxMethods};
PyMethodDef kMinMaxMethods[] = {
    {"fit", fastcall<&fit_method<kMinMax, Input::X, &engine_fit<ml::MinMaxScaler>>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"fit_transform", fastcall<&fit_transform_method<kMinMax, &engine_fit_transform<ml::MinMaxScaler>>>(), kFastcall,
     "fit_transform($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kMinMax, &engine_transform_into<ml::MinMaxScalerModel>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    {"get_params", fastcall<&get_params_method<kMinMax>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};

// An empty signature and an empty keyword list go together: the constructor takes nothing.
constexpr ClassSpec kMaxAbsSpec{
    .name = "MaxAbsScaler",
    .signature = "",
    .doc = "MaxAbsScaler: scales each feature by its maximum absolute value.",
    .keywords = {},
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// There is nothing to read, so the argument is unnamed and the engine's defaults apply.
ml::MaxAbsScaler maxabs_config(const KwArgs&) { return {}; }
extern PyMethodDef kMaxAbsMethods[];
constexpr ConcreteDef<ml::MaxAbsScaler, ml::MaxAbsScalerModel> kMaxAbs{kMaxAbsSpec, &maxabs_config, kMaxAbsMethods};
// Unlike the three scalers above, this table has no get_params entry.
PyMethodDef kMaxAbsMethods[] = {
    {"fit", fastcall<&fit_method<kMaxAbs, Input::X, &engine_fit<ml::MaxAbsScaler>>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"fit_transform", fastcall<&fit_transform_method<kMaxAbs, &engine_fit_transform<ml::MaxAbsScaler>>>(), kFastcall,
     "fit_transform($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kMaxAbs, &engine_transform_into<ml::MaxAbsScalerModel>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// Normalizer learns nothing: its fit records the norm, which its transform uses.
struct NormalizerModel {
  // The only state a fit leaves behind; it is copied from the configuration.
  ml::NormKind norm;
  // Rebuilds the engine object from the stored norm and wraps its result in std::expected, the
  // shape the shared method bodies work with.
  std::expected<ml::Matrix, MlError> transform(MatrixView x) const { return ml::Normalizer{norm}.transform(x); }
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const {
    // The call's result is not used, and the empty braces below report success.
    ml::Normalizer{norm}.transform_into(x, out);
    return {};
  }
};
std::expected<NormalizerModel, MlError> normalizer_fit(const ml::Normalizer& config, MatrixView) {
  // The view is unnamed because no value in it matters. fit_method has still converted x by then,
  // so an unusable array is refused even though nothing is learned from it.
  return NormalizerModel{config.norm};
}
std::expected<ml::FitTransformed<NormalizerModel>, MlError> normalizer_fit_transform(const ml::Normalizer& config,
                                                                                     MatrixView x) {
  // Transforms with the configuration itself, which carries the same norm as the model stored
  // beside it.
  return ml::FitTransformed<NormalizerModel>{NormalizerModel{config.norm}, config.transform(x)};
}

// The accepted words. They are listed again in the error text and in the class doc, and
// normalizer_config depends on the engine knowing each one.
constexpr std::string_view kNorms[] = {"l1", "l2", "max"};
// Builds the message from the refused word; the first parameter is not needed because the text
// names the setting itself.
std::string unknown_norm(std::string_view, std::string_view word) {
  return "Unknown norm: '" + std::string(word) + "'. Use 'l1', 'l2', or 'max'.";
}
constexpr WordTable kNormWords{kNorms, &unknown_norm};
constexpr Keyword kNormalizerKeywords[] = {word_kw("norm", "l2", kNormWords)};
constexpr ClassSpec kNormalizerSpec{
    .name = "Normalizer",
    .signature = "norm=\"l2\"",
    .doc = "Normalizer: normalizes samples individually to unit norm.\n\nArgs:\n"
           "    norm: Norm to use (\"l1\", \"l2\", \"max\"). Default \"l2\".",
    .keywords = kNormalizerKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// The optional is dereferenced without a test, which is valid only because the keyword's word
// table limits what can arrive here. A word added to kNorms must therefore also be known to
// norm_kind_from_text.
ml::Normalizer normalizer_config(const KwArgs& k) { return {*ml::norm_kind_from_text(k.word("norm"))}; }
extern PyMethodDef kNormalizerMethods[];
constexpr ConcreteDef<ml::Normalizer, NormalizerModel> kNormalizer{kNormalizerSpec, &normalizer_config,
                                                                   kNormalizerMethods};
// The operations here are the small adapters above rather than engine_fit and
// engine_fit_transform, since the engine type itself has no fitted model to return.
PyMethodDef kNormalizerMethods[] = {
    {"fit", fastcall<&fit_method<kNormalizer, Input::X, &normalizer_fit>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"fit_transform", fastcall<&fit_transform_method<kNormalizer, &normalizer_fit_transform>>(), kFastcall,
     "fit_transform($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kNormalizer, &engine_transform_into<NormalizerModel>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// ---- feature transforms ----------------------------------------------------------

struct BinarizerModel {
  // Copied from the configuration by fit. As with the Normalizer, fitting decides nothing from the
  // data, but transform still requires it to have happened.
  double threshold;
  std::expected<ml::Matrix, MlError> transform(MatrixView x) const { return ml::Binarizer{threshold}.transform(x); }
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const {
    // As in NormalizerModel, the engine writes into out and the success value is added here.
    ml::Binarizer{threshold}.transform_into(x, out);
    return {};
  }
};
std::expected<BinarizerModel, MlError> binarizer_fit(const ml::Binarizer& config, MatrixView) {
  // The matrix is ignored; its values cannot change the threshold.
  return BinarizerModel{config.threshold};
}

constexpr Keyword kBinarizerKeywords[] = {float_kw("threshold", 0.0)};
// Names the keyword for the repr; a spec without such a list leaves that member at its default.
constexpr std::string_view kThresholdRepr[] = {"threshold"};
constexpr ClassSpec kBinarizerSpec{
    .name = "Binarizer",
    .signature = "threshold=0.0",
    .doc = "Binarizer: thresholds features to 0/1.\n\nArgs:\n"
           "    threshold: Values above this become 1, below become 0 (default 0.0).",
    .keywords = kBinarizerKeywords,
    .score = ScoreKind::None,
    .repr = kThresholdRepr,
    .none_text = NoneText::NoneWord,
};
ml::Binarizer binarizer_config(const KwArgs& k) { return {k.f64("threshold")}; }
extern PyMethodDef kBinarizerMethods[];
constexpr ConcreteDef<ml::Binarizer, BinarizerModel> kBinarizer{kBinarizerSpec, &binarizer_config,
                                                                 kBinarizerMethods};
// Only fit and transform are registered, so Python callers have to make the two calls themselves.
PyMethodDef kBinarizerMethods[] = {
    {"fit", fastcall<&fit_method<kBinarizer, Input::X, &binarizer_fit>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kBinarizer, &engine_transform_into<BinarizerModel>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// The signature writes these defaults in Python spelling, False and True, while the table uses the
// C++ values.
constexpr Keyword kPolynomialKeywords[] = {int_kw("degree", 2), bool_kw("interaction_only", false),
                                           bool_kw("include_bias", true)};
constexpr std::string_view kDegreeRepr[] = {"degree"};
constexpr ClassSpec kPolynomialSpec{
    .name = "PolynomialFeatures",
    .signature = "degree=2, interaction_only=False, include_bias=True",
    .doc = "PolynomialFeatures: generates polynomial and interaction features.\n\nArgs:\n"
           "    degree: Polynomial degree (default 2).\n"
           "    interaction_only: Only interaction features (default False).\n"
           "    include_bias: Include bias column of 1s (default True).",
    .keywords = kPolynomialKeywords,
    .score = ScoreKind::None,
    .repr = kDegreeRepr,
    .none_text = NoneText::NoneWord,
};
// The terms' array; a wrong column count is left for the transform to refuse.
NewArray polynomial_output(const ml::PolynomialFeaturesModel& model, MatrixView x) {
  // The empty array is only a placeholder: the engine is still called, reports the mismatch, and
  // the array is dropped with the error.
  if (x.cols != model.n_features_in) return new_matrix(0, 0);
  // One column per term. If the model holds six terms, an input of 100 x 2 gets an array of 100 x
  // 6, which is why same_shape would be too small.
  return addressable_matrix(x.rows, model.terms.size());
}
ml::PolynomialFeatures polynomial_config(const KwArgs& k) {
  // Filled by position with two bool values at the end, so their order has to match the engine
  // struct.
  return {static_cast<std::size_t>(k.u64("degree")), k.flag("interaction_only"), k.flag("include_bias")};
}
extern PyMethodDef kPolynomialMethods[];
constexpr ConcreteDef<ml::PolynomialFeatures, ml::PolynomialFeaturesModel> kPolynomial{
    kPolynomialSpec, &polynomial_config, kPolynomialMethods};
// transform names its own allocator as the third template argument, because the number of output
// columns differs from that of x.
PyMethodDef kPolynomialMethods[] = {
    {"fit", fastcall<&fit_method<kPolynomial, Input::X, &engine_fit<ml::PolynomialFeatures>>>(), kFastcall,
     "fit($self, x)\n--\n\n"},
    {"transform",
     fastcall<&transform_into_method<kPolynomial, &engine_transform_into<ml::PolynomialFeaturesModel>, &polynomial_output>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

constexpr std::string_view kPowerMethods[] = {"yeo-johnson", "box-cox"};
// Serves the same purpose as unknown_norm; the words in the text are typed by hand and have to
// follow kPowerMethods.
std::string unknown_method(std::string_view, std::string_view word) {
  return "Unknown method: '" + std::string(word) + "'. Use 'yeo-johnson' or 'box-cox'.";
}
constexpr WordTable kPowerWords{kPowerMethods, &unknown_method};
// The default has to be one of the words in the table it is declared with.
constexpr Keyword kPowerKeywords[] = {word_kw("method", "yeo-johnson", kPowerWords), bool_kw("standardize", true)};
constexpr ClassSpec kPowerSpec{
    .name = "PowerTransformer",
    .signature = "method=\"yeo-johnson\", standardize=True",
    .doc = "PowerTransformer: makes data more Gaussian-like.\n\nArgs:\n"
           "    method: \"yeo-johnson\" or \"box-cox\" (default \"yeo-johnson\").\n"
           "    standardize: Whether to standardize after transform (default True).",
    .keywords = kPowerKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
ml::PowerTransformer power_config(const KwArgs& k) {
  // Relies on the word table in the same way as normalizer_config: each word in kPowerMethods must
  // be one that power_method_from_text accepts.
  return {*ml::power_method_from_text(k.word("method")), k.flag("standardize")};
}
// Named differently from the other method tables because kPowerMethods already holds the accepted
// words.
extern PyMethodDef kPowerMethodDefs[];
constexpr ConcreteDef<ml::PowerTransformer, ml::PowerTransformerModel> kPower{kPowerSpec, &power_config,
                                                                             kPowerMethodDefs};
// transform goes through transform_method, so the engine returns a matrix of its own and the
// result array is made from it afterwards, instead of being filled in place.
PyMethodDef kPowerMethodDefs[] = {
    {"fit", fastcall<&fit_method<kPower, Input::X, &engine_fit<ml::PowerTransformer>>>(), kFastcall,
     "fit($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_method<kPower, Input::X, &engine_transform<ml::PowerTransformerModel, MatrixView>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

constexpr std::string_view kDistributions[] = {"uniform", "normal"};
std::string unknown_distribution(std::string_view, std::string_view word) {
  return "Unknown output_distribution: '" + std::string(word) + "'. Use 'uniform' or 'normal'.";
}
// Ties the accepted words to the function that writes the message for any other word.
constexpr WordTable kDistributionWords{kDistributions, &unknown_distribution};
constexpr Keyword kQuantileKeywords[] = {int_kw("n_quantiles", 1000),
                                         word_kw("output_distribution", "uniform", kDistributionWords)};
constexpr std::string_view kQuantileRepr[] = {"n_quantiles"};
// The repr list holds n_quantiles alone; output_distribution is not in it.
constexpr ClassSpec kQuantileSpec{
    .name = "QuantileTransformer",
    .signature = "n_quantiles=1000, output_distribution=\"uniform\"",
    .doc = "QuantileTransformer: transforms features to follow a uniform or normal distribution.\n\nArgs:\n"
           "    n_quantiles: Number of quantiles (default 1000).\n"
           "    output_distribution: \"uniform\" or \"normal\" (default \"uniform\").",
    .keywords = kQuantileKeywords,
    .score = ScoreKind::None,
    .repr = kQuantileRepr,
    .none_text = NoneText::NoneWord,
};
ml::QuantileTransformer quantile_config(const KwArgs& k) {
  // The number of quantiles is passed on as given, with no comparison against the number of rows,
  // which is not known before fit.
  return {static_cast<std::size_t>(k.u64("n_quantiles")),
          *ml::output_distribution_from_text(k.word("output_distribution"))};
}
extern PyMethodDef kQuantileMethods[];
constexpr ConcreteDef<ml::QuantileTransformer, ml::QuantileTransformerModel> kQuantile{kQuantileSpec, &quantile_config,
                                                                                      kQuantileMethods};
// Like PowerTransformer, this class returns the engine's own matrix and offers no fit_transform.
PyMethodDef kQuantileMethods[] = {
    {"fit", fastcall<&fit_method<kQuantile, Input::X, &engine_fit<ml::QuantileTransformer>>>(), kFastcall,
     "fit($self, x)\n--\n\n"},
    {"transform",
     fastcall<&transform_method<kQuantile, Input::X, &engine_transform<ml::QuantileTransformerModel, MatrixView>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// ---- encoders --------------------------------------------------------------------

// The encoders take no constructor argument: their engine settings are fixed.
struct NoSettings {};
// ConcreteDef is still given a configuration type and a function to make it, so the encoders
// supply an empty one.
NoSettings no_settings(const KwArgs&) { return {}; }

// The codes' array, uninitialised: the transform writes every value, zeros
// included, row by row while the row is in cache.
NewArray one_hot_output(const ml::OneHotEncoderModel& model, MatrixView x) {
  // A wrong column count is refused by the transform, before any size is at stake.
  if (x.cols != model.n_features_in) return new_matrix(0, 0);
  // The width comes from the fitted model. If output_width() is 5, then 100 rows give a 100 x 5
  // array whatever values x holds.
  return addressable_matrix(x.rows, model.output_width());
}
std::expected<ml::OrdinalEncoderModel, MlError> ordinal_fit(const NoSettings&, MatrixView x) {
  // The settings parameter exists only to fit the shape fit_method calls; the encoder is made anew
  // for each fit.
  return ml::OrdinalEncoder{}.fit(x);
}
std::expected<ml::OneHotEncoderModel, MlError> onehot_fit(const NoSettings&, MatrixView x) {
  return ml::OneHotEncoder{}.fit(x);
}
std::expected<ml::LabelEncoderModel, MlError> label_fit(const NoSettings&, VectorView y) {
  // A static engine function, so no encoder object is needed. Both LabelEncoder and LabelBinarizer
  // fit through this function.
  return ml::LabelEncoder::fit(y);
}
std::expected<std::vector<double>, MlError> label_inverse(const ml::LabelEncoderModel& model, VectorView codes) {
  // The codes arrive as doubles in a vector, the same form as the labels, so the shared vector
  // path handles both directions.
  return model.inverse_transform(codes);
}
std::expected<void, MlError> label_binarize_into(const ml::LabelEncoderModel& model, VectorView y, double* out) {
  // The binarizer has no model of its own: it works from the label encoder's model, which is
  // passed in as an argument.
  return ml::LabelBinarizer::transform_into(model, y, out);
}
NewArray label_indicators(const ml::LabelEncoderModel& model, VectorView y) {
  // One row per label and as many columns as the engine gives for the model. The input is
  // one-dimensional, so there is no column count to check first.
  return addressable_matrix(y.size, ml::LabelBinarizer::output_width(model));
}

// No keywords are listed, so that member stays at its default, matching the empty signature.
constexpr ClassSpec kOrdinalSpec{
    .name = "OrdinalEncoder",
    .signature = "",
    .doc = "OrdinalEncoder: encodes categorical features as ordinal integers.",
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
extern PyMethodDef kOrdinalMethods[];
// NoSettings takes the place of an engine configuration; the fitted type is what tells the
// encoders' definitions apart.
constexpr ConcreteDef<NoSettings, ml::OrdinalEncoderModel> kOrdinal{kOrdinalSpec, &no_settings, kOrdinalMethods};
PyMethodDef kOrdinalMethods[] = {
    {"fit", fastcall<&fit_method<kOrdinal, Input::X, &ordinal_fit>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kOrdinal, &engine_transform_into<ml::OrdinalEncoderModel>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

constexpr ClassSpec kOneHotSpec{
    .name = "OneHotEncoder",
    .signature = "",
    .doc = "OneHotEncoder: encodes categorical features as one-hot arrays.",
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
extern PyMethodDef kOneHotMethods[];
constexpr ConcreteDef<NoSettings, ml::OneHotEncoderModel> kOneHot{kOneHotSpec, &no_settings, kOneHotMethods};
// transform names one_hot_output because the result is usually not as wide as x, while
// OrdinalEncoder above keeps the input's shape and uses the default allocator.
PyMethodDef kOneHotMethods[] = {
    {"fit", fastcall<&fit_method<kOneHot, Input::X, &onehot_fit>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kOneHot, &engine_transform_into<ml::OneHotEncoderModel>, &one_hot_output>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

constexpr ClassSpec kLabelSpec{
    .name = "LabelEncoder",
    .signature = "",
    .doc = "LabelEncoder: encodes target labels as integers.",
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
extern PyMethodDef kLabelMethods[];
constexpr ConcreteDef<NoSettings, ml::LabelEncoderModel> kLabel{kLabelSpec, &no_settings, kLabelMethods};
// All three methods take y, including inverse_transform, whose input is the codes. Its final
// template argument, true, makes binding errors carry the name inverse_transform.
PyMethodDef kLabelMethods[] = {
    {"fit", fastcall<&fit_method<kLabel, Input::Y, &label_fit>>(), kFastcall,
     "fit($self, y)\n--\n\nFit on 1D label array."},
    {"transform", fastcall<&transform_method<kLabel, Input::Y, &engine_transform<ml::LabelEncoderModel, VectorView>>>(),
     kFastcall, "transform($self, y)\n--\n\nTransform labels to integers."},
    {"inverse_transform", fastcall<&transform_method<kLabel, Input::Y, &label_inverse, true>>(), kFastcall,
     "inverse_transform($self, y)\n--\n\nInverse transform integers back to labels."},
    kMethodEnd,
};

// The spec's name is turned round because kBinarizerSpec already belongs to Binarizer.
constexpr ClassSpec kBinarizerLabelSpec{
    .name = "LabelBinarizer",
    .signature = "",
    .doc = "LabelBinarizer: binarizes labels in a one-vs-all fashion.",
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
extern PyMethodDef kLabelBinarizerMethods[];
// The model type is the same as LabelEncoder's, but this is a separate definition with its own
// method table, so the two remain distinct Python classes.
constexpr ConcreteDef<NoSettings, ml::LabelEncoderModel> kLabelBinarizer{kBinarizerLabelSpec, &no_settings,
                                                                         kLabelBinarizerMethods};
// Input::Y comes last in the template arguments, after the allocator. A vector goes in and a
// matrix comes out, so the default allocator, which takes a matrix, could not be used.
PyMethodDef kLabelBinarizerMethods[] = {
    {"fit", fastcall<&fit_method<kLabelBinarizer, Input::Y, &label_fit>>(), kFastcall, "fit($self, y)\n--\n\n"},
    {"transform", fastcall<&transform_into_method<kLabelBinarizer, &label_binarize_into, &label_indicators, Input::Y>>(),
     kFastcall, "transform($self, y)\n--\n\n"},
    kMethodEnd,
};

// ---- imputers --------------------------------------------------------------------

constexpr std::string_view kStrategies[] = {"mean", "median", "most_frequent", "constant"};
// Lists the four strategies in words; a strategy added to the table has to be added here and in
// the class doc.
std::string unknown_strategy(std::string_view, std::string_view word) {
  return "Unknown strategy: '" + std::string(word) + "'. Use 'mean', 'median', 'most_frequent', or 'constant'.";
}
constexpr WordTable kStrategyWords{kStrategies, &unknown_strategy};
// fill_value is accepted with every strategy, even where the doc says that it has no use.
constexpr Keyword kSimpleKeywords[] = {word_kw("strategy", "mean", kStrategyWords), float_kw("fill_value", 0.0)};
constexpr ClassSpec kSimpleSpec{
    .name = "SimpleImputer",
    .signature = "strategy=\"mean\", fill_value=0.0",
    .doc = "SimpleImputer: replaces missing values using a strategy.\n\nArgs:\n"
           "    strategy: \"mean\", \"median\", \"most_frequent\", or \"constant\".\n"
           "    fill_value: Constant fill value (only used with strategy=\"constant\", default 0.0).",
    .keywords = kSimpleKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// Starts from the engine's defaults and sets two fields, so any further field keeps the engine's
// value. The strategy is dereferenced on the strength of the word table, as in normalizer_config.
ml::SimpleImputer simple_config(const KwArgs& k) {
  ml::SimpleImputer config;
  config.strategy = *ml::impute_strategy_from_text(k.word("strategy"));
  config.fill_value = k.f64("fill_value");
  return config;
}
// The imputed matrix, uninitialised (nothing to allocate when the column count
// is refused).
NewArray imputed_output(const ml::SimpleImputerModel& model, MatrixView x) {
  if (x.cols != model.n_features_in) return new_matrix(0, 0);
  // The width is asked of the model instead of being taken from x.cols, so the array always
  // matches what the engine writes.
  return addressable_matrix(x.rows, model.output_width());
}
extern PyMethodDef kSimpleMethods[];
constexpr ConcreteDef<ml::SimpleImputer, ml::SimpleImputerModel> kSimple{kSimpleSpec, &simple_config, kSimpleMethods};
// transform fills the result in place through imputed_output, while the two imputers below return
// a matrix from the engine.
PyMethodDef kSimpleMethods[] = {
    {"fit", fastcall<&fit_method<kSimple, Input::X, &engine_fit<ml::SimpleImputer>>>(), kFastcall,
     "fit($self, x)\n--\n\n"},
    {"transform",
     fastcall<&transform_into_method<kSimple, &engine_transform_into<ml::SimpleImputerModel>, &imputed_output>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// The default 5 is also written in the signature and in the doc text.
constexpr Keyword kKnnKeywords[] = {int_kw("n_neighbors", 5)};
constexpr std::string_view kKnnRepr[] = {"n_neighbors"};
constexpr ClassSpec kKnnSpec{
    .name = "KNNImputer",
    .signature = "n_neighbors=5",
    .doc = "KNNImputer: imputes missing values using K nearest neighbors.\n\nArgs:\n"
           "    n_neighbors: Number of neighbors (default 5).",
    .keywords = kKnnKeywords,
    .score = ScoreKind::None,
    .repr = kKnnRepr,
    .none_text = NoneText::NoneWord,
};
// Sets one field of a default-made configuration; the value is widened or narrowed to size_t and
// not compared with the number of rows.
ml::KNNImputer knn_config(const KwArgs& k) {
  ml::KNNImputer config;
  config.n_neighbors = static_cast<std::size_t>(k.u64("n_neighbors"));
  return config;
}
extern PyMethodDef kKnnMethods[];
constexpr ConcreteDef<ml::KNNImputer, ml::KNNImputerModel> kKnn{kKnnSpec, &knn_config, kKnnMethods};
// engine_transform is given both types explicitly because its address is taken here, where there
// are no call arguments to deduce them from.
PyMethodDef kKnnMethods[] = {
    {"fit", fastcall<&fit_method<kKnn, Input::X, &engine_fit<ml::KNNImputer>>>(), kFastcall, "fit($self, x)\n--\n\n"},
    {"transform", fastcall<&transform_method<kKnn, Input::X, &engine_transform<ml::KNNImputerModel, MatrixView>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// The tolerance is written as 1e-3 in the signature too, so the help text shows the same form as
// the table.
constexpr Keyword kIterativeKeywords[] = {int_kw("max_iter", 10), float_kw("tol", 1e-3)};
constexpr ClassSpec kIterativeSpec{
    .name = "IterativeImputer",
    .signature = "max_iter=10, tol=1e-3",
    .doc = "IterativeImputer: multivariate imputation using the MICE algorithm.\n\nArgs:\n"
           "    max_iter: Maximum imputation rounds (default 10).\n"
           "    tol: Convergence tolerance (default 1e-3).",
    .keywords = kIterativeKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// Like knn_config, it overwrites only the fields that have keywords and leaves the rest of the
// engine's defaults in place.
ml::IterativeImputer iterative_config(const KwArgs& k) {
  ml::IterativeImputer config;
  config.max_iter = static_cast<std::size_t>(k.u64("max_iter"));
  config.tol = k.f64("tol");
  return config;
}
extern PyMethodDef kIterativeMethods[];
// The fitted type has its own engine name here; fit_method and transform_method need only that it
// comes from fit and has transform.
constexpr ConcreteDef<ml::IterativeImputer, ml::FittedIterativeImputer> kIterative{kIterativeSpec, &iterative_config,
                                                                                  kIterativeMethods};
PyMethodDef kIterativeMethods[] = {
    {"fit", fastcall<&fit_method<kIterative, Input::X, &engine_fit<ml::IterativeImputer>>>(), kFastcall,
     "fit($self, x)\n--\n\n"},
    {"transform",
     fastcall<&transform_method<kIterative, Input::X, &engine_transform<ml::FittedIterativeImputer, MatrixView>>>(),
     kFastcall, "transform($self, x)\n--\n\n"},
    kMethodEnd,
};

// ---- the table the registration step reads --------------------------------------

// None of these classes is offered for extraction as an estimator.
template <const auto& Def>
void add_class(py::module_& module, const char* name) {
  // Gives every definition the same function signature, so that the table below can hold plain
  // function pointers.
  add_concrete<Def>(module, name);
}

// One row of the registration table: the Python name and the function that adds the class. The
// names repeat those in the specs, so they must be kept equal.
struct ClassEntry {
  const char* name;
  void (*add)(py::module_&, const char*);
};

// A class missing from this table is not added, even if its definition above is complete, because
// add_preprocessing_class looks nowhere else.
constexpr ClassEntry kClasses[] = {
    {"StandardScaler", &add_class<kStandard>},
    {"MinMaxScaler", &add_class<kMinMax>},
    {"RobustScaler", &add_class<kRobust>},
    {"MaxAbsScaler", &add_class<kMaxAbs>},
    {"Normalizer", &add_class<kNormalizer>},
    {"OneHotEncoder", &add_class<kOneHot>},
    {"LabelEncoder", &add_class<kLabel>},
    {"OrdinalEncoder", &add_class<kOrdinal>},
    {"LabelBinarizer", &add_class<kLabelBinarizer>},
    {"SimpleImputer", &add_class<kSimple>},
    {"KNNImputer", &add_class<kKnn>},
    {"IterativeImputer", &add_class<kIterative>},
    {"Binarizer", &add_class<kBinarizer>},
    {"PolynomialFeatures", &add_class<kPolynomial>},
    {"PowerTransformer", &add_class<kPower>},
    {"QuantileTransformer", &add_class<kQuantile>},
};

// ---- train_test_split ------------------------------------------------------------

py::tuple train_test_split(py::handle x, py::handle y, py::handle test_size, py::handle random_state,
                           py::handle shuffle) {
  // The arguments are converted in the order of the signature, so when several are wrong, the
  // first one is reported.
  const ArrayArg xa = matrix_arg("x", x);
  const ArrayArg ya = vector_arg("y", y);
  const double size = argument("test_size", [&] { return extract_f64(test_size); });
  // None gives an empty optional, which stays distinct from a seed of 0.
  const std::optional<std::uint64_t> seed =
      argument("random_state", [&] { return extract_optional(random_state, &extract_u64); });
  const bool shuffled = argument("shuffle", [&] { return extract_bool(shuffle); });
  // Declared before the unlocked block and filled inside it, so that the error, if there is one,
  // is raised after the lock is back.
  std::expected<ml::TrainTestSplit, MlError> split;
  {
    GilRelease unlocked;
    // The views point into xa and ya, which live until the function returns. test_size is passed
    // on as given, so a share outside the range is for the engine to refuse.
    split = ml::train_test_split(xa.matrix(), ya.vector(), seed, shuffled, size);
  }
  ml::TrainTestSplit parts = unwrap_ml(std::move(split));
  // Both parts of x come first, then both parts of y. Each part is moved out of the result, which
  // is not used again.
  return py::make_tuple(matrix_from(std::move(parts.x_train)), matrix_from(std::move(parts.x_test)),
                        vector_from(std::move(parts.y_train)), vector_from(std::move(parts.y_test)));
}

PyObject* g_train_test_split = nullptr;  // made once per process

}  // namespace

// Comparing through string_view compares the characters, not the pointers. The first match ends
// the search, and a name not in the table adds nothing.
void add_preprocessing_class(py::module_& module, const char* name) {
  for (const ClassEntry& entry : kClasses) {
    if (std::string_view(entry.name) == name) {
      entry.add(module, name);
      return;
    }
  }
}

// A null result means that the object is not a StandardScaler; no Python error is set for it, so
// the caller can go on to try other kinds.
std::unique_ptr<ml::DynTransformer> standard_scaler_step(py::handle object) {
  PyObject* o = object.ptr();
  // Instances of subclasses also pass this check, and they are then treated by their stored
  // configuration alone.
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(concrete_class<kStandard>().ptr()))) return nullptr;
  auto& scaler = concrete_self<kStandard>(o);
  SharedBorrow borrow(scaler.borrow);
  // Only the settings go into the step. Means and scales the Python object may already have
  // learned are not passed, so the step has to be fitted itself.
  return ml::make_standard_scaler_transformer(scaler.config);
}

// The defaults are made as Python objects because the function takes plain handles; omitted
// arguments therefore pass through the same conversions as given ones. The signature text repeats
// these defaults.
void add_train_test_split(py::module_& module, const char* name) {
  if (std::string_view(name) != "train_test_split") return;
  add_cached_function(
      g_train_test_split, module, "train_test_split", &train_test_split, py::arg("x"), py::arg("y"),
      py::arg("test_size") = py::float_(0.2), py::arg("random_state") = py::none(),
      py::arg("shuffle") = py::bool_(true),
      signature_doc("train_test_split", "x, y, test_size=0.2, random_state=None, shuffle=True",
                    "Split arrays into random train and test subsets.\n\n"
                    "Returns (X_train, X_test, y_train, y_test). test_size is the share of test rows, in\n"
                    "(0, 1); the rows are shuffled first unless shuffle is False, reproducibly when\n"
                    "random_state is given.")
          .c_str());
}

}  // namespace rudivir::python::ml_area
