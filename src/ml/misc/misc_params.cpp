/*
 * Converts estimator configurations to string-keyed parameter maps and back, through two overload
 * sets picked by the configuration's type. The get_params side stores floats and bools as they are
 * and passes unsigned counts through count_value; the set_params side works on its own copy,
 * overwrites the fields whose keys it finds and returns that copy. A field without a matching
 * entry therefore keeps the value the caller passed in. Key spellings are repeated in both
 * directions, so renaming one means changing both overloads.
 */
#include "ml/misc/misc_params.h"

#include <string>
#include <utility>
#include <variant>

#include "ml/tree/estimator_adapter.h"

namespace rudivir::ml {

using params::count_value;
using params::read_bool;
using params::read_count;
using params::read_float;

ParamMap get_params(const GaussianNB& c) { return {{"var_smoothing", c.var_smoothing}}; }
ParamMap get_params(const BernoulliNB& c) { return {{"alpha", c.alpha}}; }
ParamMap get_params(const MultinomialNB& c) { return {{"alpha", c.alpha}}; }
ParamMap get_params(const LinearDiscriminantAnalysis& c) {
  ParamMap out;
  // An unset option yields no entry rather than a placeholder: with n_components = 2 and no
  // shrinkage the map holds one key, and with neither set it is empty.
  if (c.n_components) out.emplace("n_components", count_value(*c.n_components));
  if (c.shrinkage) out.emplace("shrinkage", *c.shrinkage);
  return out;
}
ParamMap get_params(const QuadraticDiscriminantAnalysis& c) { return {{"reg_param", c.reg_param}}; }
ParamMap get_params(const GaussianProcessRegressor& c) {
  return {{"alpha", c.alpha},
          {"n_restarts_optimizer", count_value(c.n_restarts_optimizer)},
          {"optimize_hyperparameters", c.optimize_hyperparameters}};
}
// hidden_layer_sizes, activation, solver, batch_size and random_state are not in the map, so a map
// applied to a default configuration does not reproduce a customised network; set_params keeps
// those fields from the configuration it is given.
ParamMap get_params(const MlpConfig& c) {
  return {{"alpha", c.alpha},
          {"learning_rate_init", c.learning_rate_init},
          {"max_iter", count_value(c.max_iter)},
          {"tol", c.tol}};
}
ParamMap get_params(const CalibratedClassifierCV& c) {
  return {{"cv", count_value(c.cv)},
          {"method", std::string(c.method == CalibrationMethod::Isotonic ? "isotonic" : "sigmoid")}};
}
ParamMap get_params(const IsotonicRegression& c) { return {{"increasing", c.increasing}}; }
// PLS regression and canonical PLS share this configuration type, so the map does not tell which
// of the two it came from.
ParamMap get_params(const PlsConfig& c) {
  return {{"max_iter", count_value(c.max_iter)},
          {"n_components", count_value(c.n_components)},
          {"scale", c.scale},
          {"tol", c.tol}};
}
ParamMap get_params(const CcaConfig& c) {
  return {{"max_iter", count_value(c.max_iter)}, {"n_components", count_value(c.n_components)}, {"tol", c.tol}};
}
ParamMap get_params(const LabelPropagation& c) {
  return {{"gamma", c.gamma},
          {"max_iter", count_value(c.max_iter)},
          {"n_neighbors", count_value(c.n_neighbors)},
          {"tol", c.tol}};
}
ParamMap get_params(const LabelSpreading& c) {
  return {{"alpha", c.alpha},
          {"gamma", c.gamma},
          {"max_iter", count_value(c.max_iter)},
          {"n_neighbors", count_value(c.n_neighbors)},
          {"tol", c.tol}};
}
ParamMap get_params(const BernoulliRBM& c) {
  return {{"batch_size", count_value(c.batch_size)},
          {"learning_rate", c.learning_rate},
          {"n_components", count_value(c.n_components)},
          {"n_iter", count_value(c.n_iter)}};
}
ParamMap get_params(const GaussianMixture& c) {
  return {{"max_iter", count_value(c.max_iter)}, {"n_components", count_value(c.n_components)}, {"tol", c.tol}};
}
ParamMap get_params(const LedoitWolf& c) {
  return {{"assume_centered", c.assume_centered}, {"block_size", count_value(c.block_size)}};
}
ParamMap get_params(const GraphicalLasso& c) {
  return {{"alpha", c.alpha},
          {"assume_centered", c.assume_centered},
          {"max_iter", count_value(c.max_iter)},
          {"tol", c.tol}};
}

GaussianNB set_params(GaussianNB c, const ParamMap& map) {
  read_float(map, "var_smoothing", c.var_smoothing);
  return c;
}
BernoulliNB set_params(BernoulliNB c, const ParamMap& map) {
  read_float(map, "alpha", c.alpha);
  return c;
}
MultinomialNB set_params(MultinomialNB c, const ParamMap& map) {
  read_float(map, "alpha", c.alpha);
  return c;
}
LinearDiscriminantAnalysis set_params(LinearDiscriminantAnalysis c, const ParamMap& map) {
  // The kind is tested before the option is assigned: read_count ignores an entry of another kind,
  // so without the test count would stay 0 and n_components would become present with 0. An Int of
  // -3 does pass the test and sets it to 0.
  if (const auto it = map.find("n_components"); it != map.end())
    if (std::holds_alternative<std::int64_t>(it->second)) {
      std::uint64_t count = 0;
      read_count(map, "n_components", count);
      c.n_components = count;
    }
  if (const auto it = map.find("shrinkage"); it != map.end())
    if (const auto* v = std::get_if<double>(&it->second)) c.shrinkage = *v;
  return c;
}
QuadraticDiscriminantAnalysis set_params(QuadraticDiscriminantAnalysis c, const ParamMap& map) {
  read_float(map, "reg_param", c.reg_param);
  return c;
}
GaussianProcessRegressor set_params(GaussianProcessRegressor c, const ParamMap& map) {
  read_float(map, "alpha", c.alpha);
  read_count(map, "n_restarts_optimizer", c.n_restarts_optimizer);
  read_bool(map, "optimize_hyperparameters", c.optimize_hyperparameters);
  return c;
}
MlpConfig set_params(MlpConfig c, const ParamMap& map) {
  read_float(map, "alpha", c.alpha);
  // A value of 0 is stored here without complaint; check_mlp refuses it when the network is
  // fitted.
  read_float(map, "learning_rate_init", c.learning_rate_init);
  // check_mlp does not test this count. A map value of -5 becomes 0, train then runs no epoch, and
  // the fitted model keeps its initial weights with epochs_run 0 and an infinite best_loss.
  read_count(map, "max_iter", c.max_iter);
  // Training stops once an epoch's loss differs from the best so far by less than tol, so 0 never
  // stops it early.
  read_float(map, "tol", c.tol);
  return c;
}
std::expected<CalibratedClassifierCV, MlError> set_params(CalibratedClassifierCV c, const ParamMap& map) {
  if (const auto it = map.find("method"); it != map.end())
    if (const auto* word = std::get_if<std::string>(&it->second)) {
      // The comparison is exact and case-sensitive: "Sigmoid" ends in the error below.
      if (*word == "sigmoid") {
        c.method = CalibrationMethod::Sigmoid;
      } else if (*word == "isotonic") {
        c.method = CalibrationMethod::Isotonic;
      } else {
        return std::unexpected(
            MlError::invalid_parameter("method", "expected 'sigmoid' or 'isotonic', got '" + *word + "'"));
      }
    }
  read_count(map, "cv", c.cv);
  return c;
}
IsotonicRegression set_params(IsotonicRegression c, const ParamMap& map) {
  read_bool(map, "increasing", c.increasing);
  return c;
}
PlsConfig set_params(PlsConfig c, const ParamMap& map) {
  read_count(map, "n_components", c.n_components);
  read_count(map, "max_iter", c.max_iter);
  read_float(map, "tol", c.tol);
  read_bool(map, "scale", c.scale);
  return c;
}
// Unlike the PLS overload, this one reads no "scale", so such an entry has no effect.
CcaConfig set_params(CcaConfig c, const ParamMap& map) {
  read_count(map, "n_components", c.n_components);
  read_count(map, "max_iter", c.max_iter);
  read_float(map, "tol", c.tol);
  return c;
}
LabelPropagation set_params(LabelPropagation c, const ParamMap& map) {
  read_count(map, "n_neighbors", c.n_neighbors);
  read_count(map, "max_iter", c.max_iter);
  read_float(map, "tol", c.tol);
  read_float(map, "gamma", c.gamma);
  return c;
}
LabelSpreading set_params(LabelSpreading c, const ParamMap& map) {
  read_count(map, "n_neighbors", c.n_neighbors);
  read_count(map, "max_iter", c.max_iter);
  read_float(map, "tol", c.tol);
  read_float(map, "gamma", c.gamma);
  // The one key that LabelPropagation's overload does not read; there an "alpha" entry is ignored.
  read_float(map, "alpha", c.alpha);
  return c;
}
BernoulliRBM set_params(BernoulliRBM c, const ParamMap& map) {
  read_count(map, "n_components", c.n_components);
  read_float(map, "learning_rate", c.learning_rate);
  read_count(map, "batch_size", c.batch_size);
  read_count(map, "n_iter", c.n_iter);
  return c;
}

}  // namespace rudivir::ml
