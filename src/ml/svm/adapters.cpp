/*
 * Wraps seven support vector machine configurations as Estimator objects. make_estimator passes a
 * configuration through box into a BoxedConfig, whose SvmTraits argument forwards to free
 * overloads chosen by configuration type: params_of, apply, kind_of and fit_with. A new machine
 * needs its own overloads of the first three, a make_estimator overload and a line in the
 * instantiation list; fit_with changes only if the machine's fit does not take a configuration, x
 * and y. Registration is a separate step that covers OneClassSVM alone.
 */
#include "ml/svm/adapters.h"

#include <utility>

#include "ml/core/registry.h"
#include "ml/svm/internal/common.h"

namespace rudivir::ml {

using namespace svm_internal;

namespace {

// Each machine's key table: what get_params reports, what set_params takes, its
// kind. Kernel and gamma are neither reported nor taken.

ParamMap params_of(const SVC& c) {
  return {{"C", c.C}, {"coef0", c.coef0}, {"degree", c.degree}, {"max_iter", count_param(c.max_iter)}, {"tol", c.tol}};
}
// coef0 and degree are reported by params_of but not read here, so a map that holds them leaves
// both fields as they were.
void apply(SVC& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const SVC&) { return EstimatorKind::Classifier; }

// NuSVC and OneClassSVM share the record layout and its tables.
template <typename C>
  requires std::same_as<C, NuSVC> || std::same_as<C, OneClassSVM>
ParamMap params_of(const C& c) {
  return {{"coef0", c.coef0}, {"degree", c.degree}, {"max_iter", count_param(c.max_iter)}, {"nu", c.nu}, {"tol", c.tol}};
}
// The constraint keeps this template out of overload resolution for other types, so a
// configuration without its own apply fails to compile instead of landing here.
template <typename C>
  requires std::same_as<C, NuSVC> || std::same_as<C, OneClassSVM>
void apply(C& c, const ParamMap& m) {
  take_float(m, "nu", c.nu);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const NuSVC&) { return EstimatorKind::Classifier; }
// The registry entry at the end states this kind a second time; the two must agree.
EstimatorKind kind_of(const OneClassSVM&) { return EstimatorKind::OutlierDetector; }

ParamMap params_of(const SVR& c) {
  return {{"C", c.C},
          {"coef0", c.coef0},
          {"degree", c.degree},
          {"epsilon", c.epsilon},
          {"max_iter", count_param(c.max_iter)},
          {"tol", c.tol}};
}
void apply(SVR& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_float(m, "epsilon", c.epsilon);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const SVR&) { return EstimatorKind::Regressor; }

ParamMap params_of(const NuSVR& c) {
  return {{"C", c.C}, {"coef0", c.coef0}, {"degree", c.degree}, {"max_iter", count_param(c.max_iter)},
          {"nu", c.nu}, {"tol", c.tol}};
}
void apply(NuSVR& c, const ParamMap& m) {
  take_float(m, "nu", c.nu);
  take_float(m, "C", c.C);
  take_float(m, "tol", c.tol);
  take_count(m, "max_iter", c.max_iter);
}
EstimatorKind kind_of(const NuSVR&) { return EstimatorKind::Regressor; }

ParamMap params_of(const LinearSVC& c) {
  return {{"C", c.C}, {"max_iter", count_param(c.max_iter)}, {"tol", c.tol}};
}
// Only C is read; max_iter and tol are reported by params_of but keep their values whatever the
// map holds.
void apply(LinearSVC& c, const ParamMap& m) { take_float(m, "C", c.C); }
EstimatorKind kind_of(const LinearSVC&) { return EstimatorKind::Classifier; }

ParamMap params_of(const LinearSVR& c) {
  return {{"C", c.C}, {"epsilon", c.epsilon}, {"max_iter", count_param(c.max_iter)}, {"tol", c.tol}};
}
void apply(LinearSVR& c, const ParamMap& m) {
  take_float(m, "C", c.C);
  take_float(m, "epsilon", c.epsilon);
}
EstimatorKind kind_of(const LinearSVR&) { return EstimatorKind::Regressor; }

// The one-class fit reads X only; y and the options are ignored.
template <typename Config>
auto fit_with(const Config& c, MatrixView x, VectorView y) {
  // With if constexpr the branch not taken is discarded, so the one-class fit may have a different
  // parameter list and the deduced return type may differ from machine to machine.
  if constexpr (std::same_as<Config, OneClassSVM>)
    return fit(c, x);
  else
    return fit(c, x, y);
}

// The machines' functions above, as the box reads them; no fit takes options.
struct SvmTraits {
  template <typename Config>
  static auto fit(const Config& c, MatrixView x, VectorView y, const FitOptions&) {
    // Calling fit directly here would find this member, which hides the namespace's fit functions;
    // going through the free fit_with avoids that.
    return fit_with(c, x, y);
  }
  template <typename Config>
  static ParamMap params(const Config& c) {
    return params_of(c);
  }
  // The configuration comes in by value, so apply edits a copy and the caller's original keeps its
  // settings.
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

// config_of below names the same SvmTraits when it looks inside a box, so both sides must keep
// using one traits type.
template <typename Config>
using SvmEstimator = BoxedConfig<Config, SvmTraits>;

template <typename Config>
std::unique_ptr<Estimator> box(const Config& config) {
  return std::make_unique<SvmEstimator<Config>>(config);
}

}  // namespace

std::unique_ptr<Estimator> make_estimator(const SVC& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const NuSVC& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const SVR& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const NuSVR& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const OneClassSVM& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LinearSVC& c) { return box(c); }
std::unique_ptr<Estimator> make_estimator(const LinearSVR& c) { return box(c); }

// SvmTraits is local to this source file, so the template body cannot move to the header. Callers
// elsewhere link against the explicit instantiations below, and a configuration type left out of
// that list gives an undefined symbol at link time.
template <typename Config>
const Config* config_of(const Estimator& estimator) {
  return boxed_config_of<Config, SvmTraits>(estimator);
}

#define RUDIVIR_SVM_CONFIG_OF(Config) template const Config* config_of<Config>(const Estimator&);
RUDIVIR_SVM_CONFIG_OF(SVC)
RUDIVIR_SVM_CONFIG_OF(NuSVC)
RUDIVIR_SVM_CONFIG_OF(SVR)
RUDIVIR_SVM_CONFIG_OF(NuSVR)
RUDIVIR_SVM_CONFIG_OF(OneClassSVM)
RUDIVIR_SVM_CONFIG_OF(LinearSVC)
RUDIVIR_SVM_CONFIG_OF(LinearSVR)
#undef RUDIVIR_SVM_CONFIG_OF


std::expected<std::unique_ptr<Estimator>, MlError> one_class_svm_default(const ParamMap& params) {
  // Starts from the default configuration; apply then reads nu, tol and max_iter only. No path
  // here returns an error, so other keys pass without a report.
  OneClassSVM config{};
  if (!params.empty()) apply(config, params);
  return box(config);
}

// An empty map handed to the factory above skips apply and gives the plain default configuration.
ParamMap empty_default_params() { return {}; }

void register_one_class_svm() {
  // The static entry is built on the first call and lives until the program ends, so it outlasts
  // this function; later calls pass the same object again.
  static EstimatorRegistration entry{"OneClassSVM", &one_class_svm_default, &empty_default_params,
                                     EstimatorKind::OutlierDetector};
  register_estimator(entry);
}

}  // namespace rudivir::ml
