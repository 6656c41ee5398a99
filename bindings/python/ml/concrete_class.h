// Concrete estimator classes: the frame's second template, for classes that hold
// an engine configuration and fitted model of their own types and write their own
// method bodies (a scaler with `mean_`, a forest classifier with predict_proba).
// The spec, constructor, type object, repr and locking rules are the boxed
// classes' (estimator_class.h):
//
//   struct ScalerConfig { bool with_mean; };
//   ScalerConfig configure(const KwArgs& k) { return {k.flag("with_mean")}; }
//   PyMethodDef kScalerMethods[] = {{"fit", fastcall<&scaler_fit>(), METH_FASTCALL | METH_KEYWORDS, ...}, {}};
//   constexpr ConcreteDef<ScalerConfig, ml::FittedScaler> kScaler{kScalerSpec, &configure, kScalerMethods};
//   add_to_module(module, "StandardScaler", concrete_class<kScaler>());
//
// In a method body (run through guarded_call):
//   auto& self = concrete_self<kScaler>(object);
//   SharedBorrow borrow(self.borrow);
//   const ArrayArg x = matrix_arg("x", given[0], self.info->spec.none_text);
//   fit_and_store(self, [&](const ScalerConfig& c) { return ml::fit_scaler(c, x.matrix()); });
//   auto model = model_or_raise(self, self.info->not_fitted_call);   // then compute on *model
#pragma once

#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ml/estimator_class.h"
#include "ml/ml_error.h"
#include "toolkit/errors.h"
#include "toolkit/gil.h"
#include "toolkit/repr.h"

namespace rudivir::python::ml_area {

template <typename Config, typename Model>
struct ConcreteObject {
  PyObject_HEAD
  const ClassInfo* info;
  BorrowFlag borrow;
  KwArgs args;
  Config config;  // never changes after construction
  ml::FittedSlot<Model> fitted;
};

template <typename Config, typename Model>
struct ConcreteDef {
  using config_type = Config;
  using model_type = Model;
  using object_type = ConcreteObject<Config, Model>;

  const ClassSpec& spec;
  Config (*configure)(const KwArgs&);
  PyMethodDef* methods;               // ends with an empty entry
  PyGetSetDef* properties = nullptr;  // the read-only properties, ends with an empty entry
  // The printable form, for a class whose repr shows more than its keywords;
  // null: the spec's keyword pieces and the fit state.
  std::string (*repr)(const Config& config, bool fitted) = nullptr;
};

template <const auto& Def>
using concrete_object_t = typename std::decay_t<decltype(Def)>::object_type;

template <const auto& Def>
concrete_object_t<Def>& concrete_self(PyObject* self) {
  return *reinterpret_cast<concrete_object_t<Def>*>(self);
}

// The one argument x of a concrete method: bound, then the object's shared
// borrow, then x converted to a read-only view, in that order; all released
// when the call ends.
template <const auto& Def>
struct XArgument {
  XArgument(concrete_object_t<Def>& o, const std::string& name, PyObject* const* args, Py_ssize_t nargs,
            PyObject* kwnames)
      : given(bound(name, args, nargs, kwnames)), borrow(o.borrow), x(matrix_arg("x", given, o.info->spec.none_text)) {}

  static PyObject* bound(const std::string& name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* out[1] = {nullptr};
    bind_arguments(name, {"x"}, 1, args, nargs, kwnames, out);
    return out[0];
  }

  PyObject* given;
  SharedBorrow borrow;
  const ArrayArg x;
};

// get_params of a concrete class whose engine configuration has a get_params
// overload (found by argument-dependent lookup).
template <const auto& Def>
PyObject* concrete_get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    bind_arguments(o.info->get_params_name, std::span<const std::string_view>{}, 0, args, nargs, kwnames, nullptr);
    SharedBorrow borrow(o.borrow);
    return param_dict(get_params(o.config)).release().ptr();
  });
}

// Runs `fit(config)` without the interpreter lock (it returns the new Model, or an
// MlError) and swaps the model into the slot; an error leaves the slot as it was
// and is raised as RuntimeError.
template <typename Config, typename Model, typename Fit>
void fit_and_store(ConcreteObject<Config, Model>& self, Fit&& fit) {
  std::optional<ml::MlError> failed;
  {
    GilRelease unlocked;
    auto fitted = std::forward<Fit>(fit)(self.config);
    if (fitted) {
      self.fitted.store(std::make_shared<const Model>(std::move(*fitted)));
    } else {
      failed.emplace(std::move(fitted.error()));
    }
  }
  if (failed) error_from_display(*failed);
}

// The current model (its pointer copied under the slot's lock, which is taken
// without the interpreter lock), or RuntimeError `not_fitted`.
template <typename Config, typename Model>
std::shared_ptr<const Model> model_or_raise(ConcreteObject<Config, Model>& self, const std::string& not_fitted) {
  std::shared_ptr<const Model> model;
  {
    GilRelease unlocked;
    model = self.fitted.load();
  }
  if (!model) throw_python(PyExc_RuntimeError, not_fitted);
  return model;
}

template <const auto& Def>
const ClassInfo& concrete_info() {
  static const ClassInfo info(Def.spec);
  return info;
}

template <const auto& Def>
PyObject* concrete_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  using Object = concrete_object_t<Def>;
  using Config = typename std::decay_t<decltype(Def)>::config_type;
  return guarded_call([&]() -> PyObject* {
    const ClassInfo& info = concrete_info<Def>();
    KwArgs converted = bind_constructor(info, args, kwargs);
    Config config = Def.configure(converted);
    PyObject* self = checked(type->tp_alloc(type, 0));
    auto& o = *reinterpret_cast<Object*>(self);
    new (&o.borrow) BorrowFlag();
    new (&o.args) KwArgs(std::move(converted));
    new (&o.config) Config(std::move(config));
    new (&o.fitted) decltype(o.fitted)();
    o.info = &info;
    return self;
  });
}

template <const auto& Def>
void concrete_dealloc(PyObject* self) {
  using Object = concrete_object_t<Def>;
  using Config = typename std::decay_t<decltype(Def)>::config_type;
  using Slot = decltype(std::declval<Object&>().fitted);
  PyTypeObject* type = Py_TYPE(self);
  auto& o = *reinterpret_cast<Object*>(self);
  if (o.info != nullptr) {
    o.fitted.~Slot();
    o.config.~Config();
    o.args.~KwArgs();
    o.borrow.~BorrowFlag();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

template <const auto& Def>
PyObject* concrete_repr(PyObject* self) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    bool fitted = false;
    {
      GilRelease unlocked;
      fitted = o.fitted.has_value();
    }
    if (Def.repr != nullptr) return to_py_str(Def.repr(o.config, fitted)).release().ptr();
    return to_py_str(estimator_repr(*o.info, o.args, fitted)).release().ptr();
  });
}

// The type object of a concrete class, made on first use.
template <const auto& Def>
py::handle concrete_class() {
  static PyObject* type = nullptr;  // made and read with the interpreter lock held
  if (type == nullptr) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(&concrete_new<Def>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&concrete_dealloc<Def>)},
        {Py_tp_repr, reinterpret_cast<void*>(&concrete_repr<Def>)},
        {Py_tp_methods, Def.methods},
    };
    if (Def.properties != nullptr) slots.push_back({Py_tp_getset, Def.properties});
    type = make_class_type(concrete_info<Def>().spec, sizeof(concrete_object_t<Def>), slots).release().ptr();
  }
  return type;
}

// ---- the supervised method bodies ------------------------------------------------

// fit(x, y), predict(x), score(x, y) and get_params of a concrete class whose
// configuration has fit(MatrixView, VectorView) and whose model has
// predict(MatrixView) and score(MatrixView, VectorView): the engine runs without
// the interpreter lock, on the model pointer copied from the slot.
inline constexpr const char* kSupervisedFitDoc = "fit($self, x, y)\n--\n\n";
inline constexpr const char* kSupervisedPredictDoc = "predict($self, x)\n--\n\n";
inline constexpr const char* kSupervisedScoreDoc = "score($self, x, y)\n--\n\n";
inline constexpr const char* kSupervisedGetParamsDoc = "get_params($self)\n--\n\n";

template <const auto& Def>
PyObject* supervised_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[2];
    bind_arguments(o.info->fit_name, {"x", "y"}, 2, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    const ArrayArg y = vector_arg("y", given[1], o.info->spec.none_text);
    fit_and_store(o, [&](const auto& config) { return config.fit(x.matrix(), y.vector()); });
    Py_RETURN_NONE;
  });
}

template <const auto& Def>
PyObject* supervised_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[1];
    bind_arguments(o.info->predict_name, {"x"}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    std::expected<std::vector<double>, ml::MlError> predicted;
    {
      GilRelease unlocked;
      predicted = model->predict(x.matrix());
    }
    return vector_from(unwrap_ml(std::move(predicted))).release().ptr();
  });
}

template <const auto& Def>
PyObject* supervised_score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given[2];
    bind_arguments(o.info->score_name, {"x", "y"}, 2, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    const ArrayArg x = matrix_arg("x", given[0], o.info->spec.none_text);
    const ArrayArg y = vector_arg("y", given[1], o.info->spec.none_text);
    auto model = model_or_raise(o, o.info->not_fitted_call);
    std::expected<double, ml::MlError> score;
    {
      GilRelease unlocked;
      score = model->score(x.matrix(), y.vector());
    }
    return checked(PyFloat_FromDouble(unwrap_ml(std::move(score))));
  });
}

template <const auto& Def>
inline PyMethodDef kSupervisedMethods[] = {
    {"fit", fastcall<&supervised_fit<Def>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedFitDoc},
    {"predict", fastcall<&supervised_predict<Def>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedPredictDoc},
    {"score", fastcall<&supervised_score<Def>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedScoreDoc},
    {"get_params", fastcall<&concrete_get_params<Def>>(), METH_FASTCALL | METH_KEYWORDS, kSupervisedGetParamsDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace rudivir::python::ml_area
