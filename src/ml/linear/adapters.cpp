/*
 * Puts every linear model's configuration struct behind the one Estimator interface. A
 * configuration enters through make_estimator, or through the registry by way of factory, and box
 * wraps it in a BoxedConfig whose behaviour comes from LinearTraits. The traits forward to
 * overloads chosen by the configuration's type: params_of and apply for the key table, kind_of for
 * the kind, and the model's own fit. config_of goes the other way, from an estimator back to its
 * configuration. Apart from the static registration table, no state is shared.
 */
#include "ml/linear/adapters.h"

#include <utility>

#include "ml/core/registry.h"
#include "ml/core/config_estimator.h"
#include "ml/linear/internal/params.h"

namespace rudivir::ml {

using namespace linear_internal;

namespace {

// Each model's key table: what get_params reports, what set_params takes, its kind.
// The fit overloads of the model headers do the work.

ParamMap params_of(const LinearRegression& c) { return {{"fit_intercept", c.fit_intercept}}; }
// Each apply writes to the fields whose keys its params_of reports. Keep the two lists and their
// spellings equal, so that a map read from one estimator can be given to another of the same type.
void apply(LinearRegression& c, const ParamMap& m) { take_bool(m, "fit_intercept", c.fit_intercept); }
EstimatorKind kind_of(const LinearRegression&) { return EstimatorKind::Regressor; }

ParamMap params_of(const Ridge& c) { return {{"alpha", c.alpha}, {"fit_intercept", c.fit_intercept}}; }
void apply(Ridge& c, const ParamMap& m) {
  take_float(m, "alpha", c.alpha);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const Ridge&) { return EstimatorKind::Regressor; }

// The alphas are neither reported nor taken.
ParamMap params_of(const RidgeCV& c) { return {{"fit_intercept", c.fit_intercept}}; }
// LinearTraits::with_params runs this on a copy of the whole configuration, so the alphas already
// in it carry over unchanged.
void apply(RidgeCV& c, const ParamMap& m) { take_bool(m, "fit_intercept", c.fit_intercept); }
EstimatorKind kind_of(const RidgeCV&) { return EstimatorKind::Regressor; }

ParamMap params_of(const RidgeClassifier& c) { return {{"alpha", c.alpha}, {"fit_intercept", c.fit_intercept}}; }
void apply(RidgeClassifier& c, const ParamMap& m) {
  take_float(m, "alpha", c.alpha);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
// The keys are the same as for Ridge; the kind is what sets the two apart here.
EstimatorKind kind_of(const RidgeClassifier&) { return EstimatorKind::Classifier; }

ParamMap params_of(const ElasticNet& c) {
  return {{"alpha", c.alpha}, {"fit_intercept", c.fit_intercept}, {"l1_ratio", c.l1_ratio}};
}
void apply(ElasticNet& c, const ParamMap& m) {
  take_float(m, "alpha", c.alpha);
  take_float(m, "l1_ratio", c.l1_ratio);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const ElasticNet&) { return EstimatorKind::Regressor; }

ParamMap params_of(const TweedieRegressor& c) {
  // Integer counts pass through count_value on the way into the map and through take_count on the
  // way back, while the double fields go in directly and return through take_float.
  return {{"power", c.power}, {"alpha", c.alpha}, {"fit_intercept", c.fit_intercept}, {"max_iter", count_value(c.max_iter)}};
}
void apply(TweedieRegressor& c, const ParamMap& m) {
  take_float(m, "power", c.power);
  take_float(m, "alpha", c.alpha);
  take_bool(m, "fit_intercept", c.fit_intercept);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const TweedieRegressor&) { return EstimatorKind::Regressor; }

// One key table serves both types. The constraint names them exactly, so another configuration
// that happens to have alpha and fit_intercept cannot pick up this table by accident; it fails to
// compile until it gets its own.
template <typename C>
  requires std::same_as<C, PoissonRegressor> || std::same_as<C, GammaRegressor>
ParamMap params_of(const C& c) {
  return {{"alpha", c.alpha}, {"fit_intercept", c.fit_intercept}};
}
template <typename C>
  requires std::same_as<C, PoissonRegressor> || std::same_as<C, GammaRegressor>
void apply(C& c, const ParamMap& m) {
  take_float(m, "alpha", c.alpha);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const PoissonRegressor&) { return EstimatorKind::Regressor; }
EstimatorKind kind_of(const GammaRegressor&) { return EstimatorKind::Regressor; }

// C is a field of the configuration here, and also its key, not the template parameter that the
// shared tables call C.
ParamMap params_of(const LogisticRegression& c) {
  return {{"C", c.C},
          {"max_iter", count_value(c.max_iter)},
          {"tol", c.tol},
          {"fit_intercept", c.fit_intercept},
          {"l1_ratio", c.l1_ratio}};
}
void apply(LogisticRegression& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_count(m, "max_iter", c.max_iter);
  take_float(m, "tol", c.tol);
  take_bool(m, "fit_intercept", c.fit_intercept);
  take_float(m, "l1_ratio", c.l1_ratio);
}
EstimatorKind kind_of(const LogisticRegression&) { return EstimatorKind::Classifier; }

// This template has the same signature as the one for PoissonRegressor and GammaRegressor, and
// only the requires clause makes it a separate overload; without the clauses the second would be a
// redefinition. The initial precisions, the prior shapes and rates, record_scores and
// lambda_threshold have no key, so they can be set only on the struct before it is boxed.
template <typename C>
  requires std::same_as<C, BayesianRidge> || std::same_as<C, ARDRegression>
ParamMap params_of(const C& c) {
  return {{"max_iter", count_value(c.max_iter)}, {"tol", c.tol}, {"fit_intercept", c.fit_intercept}};
}
template <typename C>
  requires std::same_as<C, BayesianRidge> || std::same_as<C, ARDRegression>
void apply(C& c, const ParamMap& m) {
  take_count(m, "max_iter", c.max_iter);
  take_float(m, "tol", c.tol);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const BayesianRidge&) { return EstimatorKind::Regressor; }
EstimatorKind kind_of(const ARDRegression&) { return EstimatorKind::Regressor; }

ParamMap params_of(const SGDClassifier& c) {
  return {{"alpha", c.alpha},
          {"l1_ratio", c.l1_ratio},
          {"max_iter", count_value(c.max_iter)},
          {"tol", c.tol},
          {"eta0", c.eta0},
          {"fit_intercept", c.fit_intercept}};
}
void apply(SGDClassifier& c, const ParamMap& m) {
  take_float(m, "alpha", c.alpha);
  take_float(m, "l1_ratio", c.l1_ratio);
  take_count(m, "max_iter", c.max_iter);
  take_float(m, "tol", c.tol);
  take_float(m, "eta0", c.eta0);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const SGDClassifier&) { return EstimatorKind::Classifier; }

// The keys are those of SGDClassifier without l1_ratio.
ParamMap params_of(const SGDRegressor& c) {
  return {{"alpha", c.alpha},
          {"max_iter", count_value(c.max_iter)},
          {"tol", c.tol},
          {"eta0", c.eta0},
          {"fit_intercept", c.fit_intercept}};
}
void apply(SGDRegressor& c, const ParamMap& m) {
  take_float(m, "alpha", c.alpha);
  take_count(m, "max_iter", c.max_iter);
  take_float(m, "tol", c.tol);
  take_float(m, "eta0", c.eta0);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const SGDRegressor&) { return EstimatorKind::Regressor; }

// Neither alpha nor l1_ratio is a key here, unlike in the SGDClassifier table.
ParamMap params_of(const Perceptron& c) {
  return {{"max_iter", count_value(c.max_iter)}, {"tol", c.tol}, {"eta0", c.eta0}, {"fit_intercept", c.fit_intercept}};
}
void apply(Perceptron& c, const ParamMap& m) {
  take_count(m, "max_iter", c.max_iter);
  take_float(m, "tol", c.tol);
  take_float(m, "eta0", c.eta0);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const Perceptron&) { return EstimatorKind::Classifier; }

// tol is not a key.
ParamMap params_of(const HuberRegressor& c) {
  return {{"epsilon", c.epsilon},
          {"alpha", c.alpha},
          {"max_iter", count_value(c.max_iter)},
          {"fit_intercept", c.fit_intercept}};
}
void apply(HuberRegressor& c, const ParamMap& m) {
  take_float(m, "epsilon", c.epsilon);
  take_float(m, "alpha", c.alpha);
  take_count(m, "max_iter", c.max_iter);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const HuberRegressor&) { return EstimatorKind::Regressor; }

ParamMap params_of(const RANSACRegressor& c) {
  return {{"max_trials", count_value(c.max_trials)}, {"fit_intercept", c.fit_intercept}};
}
void apply(RANSACRegressor& c, const ParamMap& m) {
  take_count(m, "max_trials", c.max_trials);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const RANSACRegressor&) { return EstimatorKind::Regressor; }

ParamMap params_of(const TheilSenRegressor& c) {
  return {{"max_subpopulation", count_value(c.max_subpopulation)}, {"fit_intercept", c.fit_intercept}};
}
void apply(TheilSenRegressor& c, const ParamMap& m) {
  take_count(m, "max_subpopulation", c.max_subpopulation);
  take_bool(m, "fit_intercept", c.fit_intercept);
}
EstimatorKind kind_of(const TheilSenRegressor&) { return EstimatorKind::Regressor; }

// Models whose fit takes no options.
template <typename Config>
auto fit_with(const Config& c, MatrixView x, VectorView y, const FitOptions& options) {
  // The requires expression asks at compile time whether a fit overload accepts the options for
  // this Config, and the other branch is discarded. BayesianRidge and ARDRegression, whose fit
  // takes three arguments, go to the second branch, where the options are dropped without an
  // error. The auto return type lets each instantiation return its own model's result.
  if constexpr (requires { fit(c, x, y, options); })
    return fit(c, x, y, options);
  else
    return fit(c, x, y);
}

// The families' functions above, as the box reads them.
struct LinearTraits {
  template <typename Config>
  static auto fit(const Config& c, MatrixView x, VectorView y, const FitOptions& options) {
    // This goes through the free function fit_with because the name fit, used inside this struct,
    // would find this static member and hide the models' overloads.
    return fit_with(c, x, y, options);
  }
  template <typename Config>
  static ParamMap params(const Config& c) {
    return params_of(c);
  }
  // The configuration is taken by value, so the changes land in a copy and the caller's object
  // stays as it was. Fields without a key keep the values they had.
  template <typename Config>
  static Config with_params(Config c, const ParamMap& m) {
    apply(c, m);
    return c;
  }
  template <typename Config>
  static EstimatorKind kind(const Config& c) {
    return kind_of(c);
  }
};

// The box type depends on both the configuration and the traits. config_of must name the same pair
// to recognise what box made.
template <typename Config>
using LinearEstimator = BoxedConfig<Config, LinearTraits>;

// Config is deduced from the argument, so each configuration type gets its own estimator class.
// The caller owns the result.
template <typename Config>
std::unique_ptr<Estimator> box(const Config& config) {
  return std::make_unique<LinearEstimator<Config>>(config);
}

// Builds an estimator from a parameter map, starting from the struct's own default values. An
// empty map skips apply, so the result is the plain default configuration. Both paths end in a
// boxed estimator; the expected return type gives the function the signature that entry stores.
template <typename Config>
std::expected<std::unique_ptr<Estimator>, MlError> factory(const ParamMap& params) {
  Config config{};
  if (!params.empty()) apply(config, params);
  return box(config);
}

// Returns an empty map for each model, so the registration lists no default values; they live in
// the configuration structs, where factory picks them up through Config{}.
ParamMap no_defaults() { return {}; }

// Each Config yields a factory of its own, so the registration needs no type information beyond
// the function pointer. The default-constructed Config only selects the kind_of overload, whose
// result does not depend on any field.
template <typename Config>
EstimatorRegistration entry(const char* name) {
  return {name, &factory<Config>, &no_defaults, kind_of(Config{})};
}

}  // namespace

// box and LinearTraits sit in the unnamed namespace and cannot be named from other source files,
// so these overloads are how outside code reaches them. Each one fixes the Config that box
// deduces.
std::unique_ptr<Estimator> make_estimator(const LinearRegression& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const Ridge& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const RidgeCV& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const RidgeClassifier& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const ElasticNet& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const TweedieRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const PoissonRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const GammaRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LogisticRegression& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const BayesianRidge& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const ARDRegression& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const SGDClassifier& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const SGDRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const Perceptron& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const HuberRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const RANSACRegressor& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const TheilSenRegressor& c) { return box(c); }

// The definition stays in this file because it needs LinearTraits, which is local to it. The
// header only declares the template.
template <typename Config>
const Config* config_of(const Estimator& estimator) {
  return boxed_config_of<Config, LinearTraits>(estimator);
}

// Explicit instantiations give callers elsewhere something to link against; a configuration
// missing from this list compiles in their code but fails at link time. A new model therefore
// needs its key table and kind, a make_estimator overload, a line here and, to be found by name, a
// registration entry.
#define RUDIVIR_LINEAR_CONFIG_OF(Config) template const Config* config_of<Config>(const Estimator&);
RUDIVIR_LINEAR_CONFIG_OF(LinearRegression)
RUDIVIR_LINEAR_CONFIG_OF(Ridge)
RUDIVIR_LINEAR_CONFIG_OF(RidgeCV)
RUDIVIR_LINEAR_CONFIG_OF(RidgeClassifier)
RUDIVIR_LINEAR_CONFIG_OF(ElasticNet)
RUDIVIR_LINEAR_CONFIG_OF(TweedieRegressor)
RUDIVIR_LINEAR_CONFIG_OF(PoissonRegressor)
RUDIVIR_LINEAR_CONFIG_OF(GammaRegressor)
RUDIVIR_LINEAR_CONFIG_OF(LogisticRegression)
RUDIVIR_LINEAR_CONFIG_OF(BayesianRidge)
RUDIVIR_LINEAR_CONFIG_OF(ARDRegression)
RUDIVIR_LINEAR_CONFIG_OF(SGDClassifier)
RUDIVIR_LINEAR_CONFIG_OF(SGDRegressor)
RUDIVIR_LINEAR_CONFIG_OF(Perceptron)
RUDIVIR_LINEAR_CONFIG_OF(HuberRegressor)
RUDIVIR_LINEAR_CONFIG_OF(RANSACRegressor)
RUDIVIR_LINEAR_CONFIG_OF(TheilSenRegressor)
#undef RUDIVIR_LINEAR_CONFIG_OF

void register_linear_estimators() {
  // The table is static, so it is built once, on the first call, and later calls pass the same
  // objects again. Its elements outlive the function, so a pointer or reference to one stays valid
  // after the return. Read row by row, the order is the one the header promises, so add new
  // entries at the end and update the list there.
  static EstimatorRegistration entries[] = {
      entry<LinearRegression>("LinearRegression"),   entry<RidgeCV>("RidgeCV"),
      entry<RidgeClassifier>("RidgeClassifier"),     entry<ElasticNet>("ElasticNet"),
      entry<LogisticRegression>("LogisticRegression"), entry<SGDClassifier>("SGDClassifier"),
      entry<SGDRegressor>("SGDRegressor"),           entry<Perceptron>("Perceptron"),
      entry<BayesianRidge>("BayesianRidge"),         entry<ARDRegression>("ARDRegression"),
      entry<HuberRegressor>("HuberRegressor"),       entry<Ridge>("Ridge"),
      entry<RANSACRegressor>("RANSACRegressor"),     entry<TheilSenRegressor>("TheilSenRegressor"),
      entry<TweedieRegressor>("TweedieRegressor"),   entry<PoissonRegressor>("PoissonRegressor"),
      entry<GammaRegressor>("GammaRegressor"),
  };
  for (EstimatorRegistration& e : entries) register_estimator(e);
}

}  // namespace rudivir::ml
