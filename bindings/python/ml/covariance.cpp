// EmpiricalCovariance, LedoitWolf, MinCovDet and GraphicalLasso: fit(x) runs the
// engine without the interpreter lock and replaces the fitted state only on
// success; the properties copy the fitted arrays out.
#include "ml/covariance.h"

#include <string_view>
#include <vector>

#include "ml/arrays.h"
#include "ml/misc/misc_params.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

// Binds four covariance estimators to Python through the concrete-class templates. Each class
// joins a keyword table, a configuration function, a ClassSpec and its method and property tables
// in one ConcreteDef, and that definition is the template argument of the method bodies. A fit
// goes through XArgument into fit_and_store, which fills the object's slot; a property read goes
// through fitted_property, which takes the model pointer from that slot and builds a new Python
// object. Before the first successful fit, a property raises RuntimeError.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
// CPython reads a method table until it meets an entry with a null name, so each table below must
// end with this one.
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};
// Plays the same part for the property tables: without it CPython would read past the end of the
// array.
constexpr PyGetSetDef kPropertyEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Each default here is written a second time in the signature and doc text of the class's
// ClassSpec, so a changed default has to be changed in all of them.
constexpr Keyword kEmpiricalKeywords[] = {bool_kw("assume_centered", false)};
constexpr Keyword kLedoitWolfKeywords[] = {bool_kw("assume_centered", false), int_kw("block_size", 1000)};
// support_fraction and random_state carry no default value: left out or None, they reach the
// configuration as empty optionals through opt_f64 and opt_u64.
constexpr Keyword kMinCovDetKeywords[] = {optional_kw(float_kw("support_fraction")),
                                          optional_kw(int_kw("random_state")), bool_kw("assume_centered", false)};
constexpr Keyword kGraphicalLassoKeywords[] = {float_kw("alpha", 0.01), int_kw("max_iter", 100),
                                               float_kw("tol", 1e-4), bool_kw("assume_centered", false)};

// The braces fill the engine type by position, not by name, so the values must stay in the order
// that type takes them.
ml::EmpiricalCovariance empirical_config(const KwArgs& k) { return {k.flag("assume_centered")}; }
ml::LedoitWolf ledoit_wolf_config(const KwArgs& k) { return {k.flag("assume_centered"), k.u64("block_size")}; }
// The two optionals are passed on still empty when not given, which leaves the choice of a support
// fraction and a seed to the engine.
ml::MinCovDet min_cov_det_config(const KwArgs& k) {
  return {k.opt_f64("support_fraction"), k.opt_u64("random_state"), k.flag("assume_centered")};
}
// Both f64 values sit in one positional list, so swapping alpha and tol would still compile and
// silently change the fit.
ml::GraphicalLasso graphical_lasso_config(const KwArgs& k) {
  return {k.f64("alpha"), k.u64("max_iter"), k.f64("tol"), k.flag("assume_centered")};
}

// One body serves all four classes: Def fixes the object type, and through it the configuration
// whose fit is called.
template <const auto& Def>
PyObject* covariance_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    // The name call has to live until the method returns: the engine reads x through its view
    // while the interpreter lock is released, and the borrow must cover that time.
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    // Because the slot changes only on success, a refit that fails raises but leaves the previous
    // model readable through the properties.
    fit_and_store(o, [&](const auto& config) { return config.fit(call.x.matrix()); });
    Py_RETURN_NONE;
  });
}

// A property of the fitted state: `read` turns the model into the new object.
template <const auto& Def, typename Read>
PyObject* fitted_property(PyObject* self, Read&& read) {
  // The shared pointer keeps this model alive while `read` runs, even if a fit on another thread
  // stores a new one meanwhile. `read` creates Python objects, so it runs with the interpreter
  // lock held again.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    return read(*model);
  });
}

template <const auto& Def>
PyObject* covariance_property(PyObject* self, void*) {
  // The explicit ml::Matrix makes a copy for matrix_from to consume, since the model is const and
  // shared with other readers. Each access therefore builds a new array.
  return fitted_property<Def>(self, [](const auto& m) { return matrix_from(ml::Matrix(m.covariance)).release().ptr(); });
}
template <const auto& Def>
PyObject* precision_property(PyObject* self, void*) {
  return fitted_property<Def>(self, [](const auto& m) { return matrix_from(ml::Matrix(m.precision)).release().ptr(); });
}
template <const auto& Def>
PyObject* location_property(PyObject* self, void*) {
  // The model is const here, so its vector cannot be moved out; it stays in place for later reads.
  return fitted_property<Def>(self, [](const auto& m) { return vector_from(m.location).release().ptr(); });
}
template <const auto& Def>
PyObject* shrinkage_property(PyObject* self, void*) {
  // Compiles only for a model with a shrinkage member; LedoitWolf's table is the one that uses it.
  return fitted_property<Def>(self, [](const auto& m) { return checked(PyFloat_FromDouble(m.shrinkage)); });
}
template <const auto& Def>
PyObject* n_iter_property(PyObject* self, void*) {
  // Goes through unsigned long long, so a large count does not turn negative on the way to a
  // Python int.
  return fitted_property<Def>(self, [](const auto& m) { return checked(PyLong_FromUnsignedLongLong(m.n_iter)); });
}

// get_params of the classes whose parameters the binding reports itself.
template <const auto& Def>
PyObject* centred_only_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Builds the dict by hand from the one setting, where concrete_get_params would look up an
  // engine overload. With no parameters to bind there is nothing to write out, hence the null
  // output array.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    bind_arguments(o.info->get_params_name, std::span<const std::string_view>{}, 0, args, nargs, kwnames, nullptr);
    SharedBorrow borrow(o.borrow);
    return param_dict(ml::ParamMap{{"assume_centered", o.config.assume_centered}}).release().ptr();
  });
}

}  // namespace

// The ConcreteDef keeps a reference to this object, so it needs static storage; that also lets the
// definition be a constant expression.
constexpr ClassSpec kEmpiricalCovarianceSpec{
    .name = "EmpiricalCovariance",
    .signature = "assume_centered=False",
    .doc = "Empirical covariance estimator.\n\nArgs:\n"
           "    assume_centered: If True, data is not centered (default False).",
    .keywords = kEmpiricalKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
constexpr ClassSpec kLedoitWolfSpec{
    .name = "LedoitWolf",
    .signature = "assume_centered=False, block_size=1000",
    .doc = "Ledoit-Wolf shrinkage covariance estimator.\n\nArgs:\n"
           "    assume_centered: If True, data is not centered (default False).\n"
           "    block_size: Block size for large-p algorithm (default 1000).",
    .keywords = kLedoitWolfKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// The None defaults in the signature stand for the keywords declared with optional_kw.
constexpr ClassSpec kMinCovDetSpec{
    .name = "MinCovDet",
    .signature = "support_fraction=None, random_state=None, assume_centered=False",
    .doc = "Minimum Covariance Determinant (robust covariance).\n\nArgs:\n"
           "    support_fraction: Fraction of samples in support (None = auto).\n"
           "    random_state: Random seed (None = non-deterministic).\n"
           "    assume_centered: If True, data is not centered (default False).",
    .keywords = kMinCovDetKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};
// The signature is plain text shown to Python users; the values in force come from
// kGraphicalLassoKeywords.
constexpr ClassSpec kGraphicalLassoSpec{
    .name = "GraphicalLasso",
    .signature = "alpha=0.01, max_iter=100, tol=1e-4, assume_centered=False",
    .doc = "Graphical Lasso (sparse inverse covariance estimation).\n\nArgs:\n"
           "    alpha: L1 regularization strength (default 0.01).\n"
           "    max_iter: Maximum iterations (default 100).\n"
           "    tol: Convergence tolerance (default 1e-4).\n"
           "    assume_centered: If True, data is not centered (default False).",
    .keywords = kGraphicalLassoKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};

namespace {
// These declarations break a circle: a ConcreteDef needs the addresses of its tables, while the
// table entries need the finished ConcreteDef as template argument.
extern PyMethodDef kEmpiricalMethods[];
extern PyGetSetDef kEmpiricalProperties[];
extern PyMethodDef kLedoitWolfMethods[];
extern PyGetSetDef kLedoitWolfProperties[];
extern PyMethodDef kMinCovDetMethods[];
extern PyGetSetDef kMinCovDetProperties[];
extern PyMethodDef kGraphicalLassoMethods[];
extern PyGetSetDef kGraphicalLassoProperties[];
}  // namespace

// The address of a declared array is already a constant expression, so this can be constexpr
// before the table has contents. The header's extern declaration gives it external linkage.
constexpr ConcreteDef<ml::EmpiricalCovariance, ml::FittedEmpiricalCovariance> kEmpiricalCovariance{
    kEmpiricalCovarianceSpec, &empirical_config, kEmpiricalMethods, kEmpiricalProperties};
constexpr ConcreteDef<ml::LedoitWolf, ml::FittedLedoitWolf> kLedoitWolf{kLedoitWolfSpec, &ledoit_wolf_config,
                                                                        kLedoitWolfMethods, kLedoitWolfProperties};
constexpr ConcreteDef<ml::MinCovDet, ml::FittedMinCovDet> kMinCovDet{kMinCovDetSpec, &min_cov_det_config,
                                                                     kMinCovDetMethods, kMinCovDetProperties};
constexpr ConcreteDef<ml::GraphicalLasso, ml::FittedGraphicalLasso> kGraphicalLasso{
    kGraphicalLassoSpec, &graphical_lasso_config, kGraphicalLassoMethods, kGraphicalLassoProperties};

namespace {

// The text up to the "--" line is the form CPython parses into __text_signature__, which is what
// inspect.signature shows.
template <const auto& Def>
constexpr PyMethodDef fit_entry() {
  return {"fit", fastcall<&covariance_fit<Def>>(), kFastcall, "fit($self, x)\n--\n\n"};
}
// The null third field is the missing setter: assigning to the attribute from Python raises
// AttributeError.
template <const auto& Def>
constexpr PyGetSetDef covariance_entry() {
  return {"covariance_", &covariance_property<Def>, nullptr, nullptr, nullptr};
}
template <const auto& Def>
constexpr PyGetSetDef precision_entry() {
  return {"precision_", &precision_property<Def>, nullptr, nullptr, nullptr};
}
template <const auto& Def>
constexpr PyGetSetDef location_entry() {
  return {"location_", &location_property<Def>, nullptr, nullptr, nullptr};
}
constexpr const char* kGetParamsDoc = "get_params($self)\n--\n\n";

// CPython's method descriptors keep pointers into this array, so it must live as long as the type
// does.
PyMethodDef kEmpiricalMethods[] = {
    fit_entry<kEmpiricalCovariance>(),
    {"get_params", fastcall<&centred_only_params<kEmpiricalCovariance>>(), kFastcall, kGetParamsDoc},
    kMethodEnd,
};
PyGetSetDef kEmpiricalProperties[] = {location_entry<kEmpiricalCovariance>(), covariance_entry<kEmpiricalCovariance>(),
                                      precision_entry<kEmpiricalCovariance>(), kPropertyEnd};
// Uses concrete_get_params, which finds the engine's get_params overload for ml::LedoitWolf by its
// argument type.
PyMethodDef kLedoitWolfMethods[] = {
    fit_entry<kLedoitWolf>(),
    {"get_params", fastcall<&concrete_get_params<kLedoitWolf>>(), kFastcall, kGetParamsDoc},
    kMethodEnd,
};
PyGetSetDef kLedoitWolfProperties[] = {
    location_entry<kLedoitWolf>(), covariance_entry<kLedoitWolf>(), precision_entry<kLedoitWolf>(),
    {"shrinkage_", &shrinkage_property<kLedoitWolf>, nullptr, nullptr, nullptr}, kPropertyEnd};
PyMethodDef kMinCovDetMethods[] = {
    fit_entry<kMinCovDet>(),
    {"get_params", fastcall<&centred_only_params<kMinCovDet>>(), kFastcall, kGetParamsDoc},
    kMethodEnd,
};
PyGetSetDef kMinCovDetProperties[] = {location_entry<kMinCovDet>(), covariance_entry<kMinCovDet>(),
                                      precision_entry<kMinCovDet>(), kPropertyEnd};
PyMethodDef kGraphicalLassoMethods[] = {
    fit_entry<kGraphicalLasso>(),
    {"get_params", fastcall<&concrete_get_params<kGraphicalLasso>>(), kFastcall, kGetParamsDoc},
    kMethodEnd,
};
// Has no location_ entry, unlike the other three tables, and adds n_iter_.
PyGetSetDef kGraphicalLassoProperties[] = {
    covariance_entry<kGraphicalLasso>(), precision_entry<kGraphicalLasso>(),
    {"n_iter_", &n_iter_property<kGraphicalLasso>, nullptr, nullptr, nullptr}, kPropertyEnd};

}  // namespace

}  // namespace rudivir::python::ml_area
