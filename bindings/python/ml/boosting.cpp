// The boosting classes of rudivir.ml: gradient boosting and DART, histogram
// gradient boosting and AdaBoost. Each is a boxed class of the frame; the
// constructors fill the engine fields Python cannot reach with fixed settings
// (no seed but AdaBoost's, no sampling, no monotone constraints), so only
// AdaBoost and DART draw random numbers.
#include "ml/boosting.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "ml/boost/boosting_estimators.h"
#include "ml/ensemble/ensemble_estimators.h"
#include "toolkit/errors.h"
#include "toolkit/extract.h"

namespace rudivir::python::ml_area {

namespace {

// ---- keyword tables ----------------------------------------------------------------

// max_bins: an integer in 0 to 255. Out of that range OverflowError "out of range
// integral type conversion attempted"; beyond the signed 64-bit range the
// interpreter's own OverflowError.
KwValue bin_count(py::handle object) {
  // Read as signed so that a small negative such as -1 reaches the range test and gets the same
  // message as 256.
  const std::int64_t v = extract_i64(object);
  if (v < 0 || v > 255) throw_python(PyExc_OverflowError, "out of range integral type conversion attempted");
  // Handed on as an unsigned 64-bit value because hist_fields reads it back with k.u64.
  return static_cast<std::uint64_t>(v);
}

// Shared by the classifier and the regressor. The names must match the strings the configuration
// functions look up, and the defaults are written out again in the signature and the doc text, so
// a change here has to be made in all three places.
constexpr Keyword kGradientKeywords[] = {
    int_kw("n_estimators", 100),
    float_kw("learning_rate", 0.1),
    int_kw("max_depth", 3),
};
constexpr const char* kGradientSignature = "n_estimators=100, learning_rate=0.1, max_depth=3";

// Repeats the three gradient keywords because gradient_regressor_fields looks them up for DART
// too; `drop_rate` is the one addition.
constexpr Keyword kDartKeywords[] = {
    int_kw("n_estimators", 100),
    float_kw("learning_rate", 0.1),
    int_kw("max_depth", 3),
    float_kw("drop_rate", 0.1),
};

// `max_bins` goes through bin_count instead of the plain integer conversion, which is what bounds
// it before hist_fields narrows it.
constexpr Keyword kHistKeywords[] = {
    int_kw("max_iter", 100),
    float_kw("learning_rate", 0.1),
    int_kw("max_depth", 6),
    custom_kw(int_kw("max_bins", 255), &bin_count),
};
constexpr const char* kHistSignature = "max_iter=100, learning_rate=0.1, max_depth=6, max_bins=255";

// The depth default is 1 here and 3 in the regressor's table below, the one difference between the
// two. `random_state` has no default and may be left out, so it is read with opt_u64.
constexpr Keyword kAdaBoostClassifierKeywords[] = {
    int_kw("n_estimators", 50),
    float_kw("learning_rate", 1.0),
    int_kw("max_depth", 1),
    optional_kw(int_kw("random_state")),
};
constexpr Keyword kAdaBoostRegressorKeywords[] = {
    int_kw("n_estimators", 50),
    float_kw("learning_rate", 1.0),
    int_kw("max_depth", 3),
    optional_kw(int_kw("random_state")),
};

// ---- configurations ----------------------------------------------------------------

ml::GradientBoostingClassifier gradient_classifier(const KwArgs& k) {
  ml::GradientBoostingClassifier config;
  config.random_state = std::nullopt;
  config.early_stop_after = std::nullopt;
  // These three lookups go by name into the values of kGradientKeywords; the settings around them
  // are constants and have no keyword.
  config.n_estimators = k.u64("n_estimators");
  config.learning_rate = k.f64("learning_rate");
  config.max_depth = k.u64("max_depth");
  config.min_samples_split = 2;
  config.subsample = 1.0;
  config.tol = 0.0001;
  return config;
}

// The regressor and DART share their first eight fields.
template <typename Config>
Config gradient_regressor_fields(const KwArgs& k) {
  // Fields are assigned by name, so a Config only has to be default-constructible and have these
  // members; their order in the struct does not matter.
  Config config;
  config.random_state = std::nullopt;
  config.loss = ml::SquaredError{};
  config.monotone_constraints = std::nullopt;
  config.n_estimators = k.u64("n_estimators");
  config.learning_rate = k.f64("learning_rate");
  config.max_depth = k.u64("max_depth");
  config.min_samples_split = 2;
  config.subsample = 1.0;
  return config;
}

ml::GradientBoostingRegressor gradient_regressor(const KwArgs& k) {
  return gradient_regressor_fields<ml::GradientBoostingRegressor>(k);
}

ml::DartRegressor dart_regressor(const KwArgs& k) {
  ml::DartRegressor config = gradient_regressor_fields<ml::DartRegressor>(k);
  // The caller chooses `drop_rate`, while `skip_drop` stays at 0.5 because kDartKeywords has no
  // entry for it.
  config.drop_rate = k.f64("drop_rate");
  config.skip_drop = 0.5;
  return config;
}

// Sets the fields that both histogram configurations have. Anything only one of them has must be
// set by its own function, as hist_regressor does, or the template would not compile for the
// other.
template <typename Config>
Config hist_fields(const KwArgs& k) {
  Config config;
  config.max_iter = k.u64("max_iter");
  config.learning_rate = k.f64("learning_rate");
  config.max_depth = k.u64("max_depth");
  config.min_samples_leaf = 20;
  config.l2_regularization = 0.0;
  config.uniform_bins = false;
  // The narrowing loses nothing because bin_count let only 0 to 255 through. Without that check
  // 256 would wrap to 0.
  config.max_bins = static_cast<std::uint8_t>(k.u64("max_bins"));
  return config;
}

ml::HistGradientBoostingRegressor hist_regressor(const KwArgs& k) {
  ml::HistGradientBoostingRegressor config = hist_fields<ml::HistGradientBoostingRegressor>(k);
  // These three are set only for the regressor; hist_classifier returns the shared fields as they
  // are.
  config.sampling = ml::NoSampling{};
  config.monotone_constraints = std::nullopt;
  config.random_state = std::nullopt;
  return config;
}

ml::HistGradientBoostingClassifier hist_classifier(const KwArgs& k) {
  return hist_fields<ml::HistGradientBoostingClassifier>(k);
}

ml::AdaBoostClassifier adaboost_classifier(const KwArgs& k) {
  // Designated initialisers must follow the order in which the struct declares its members, so a
  // new field has to go in at its declared place. A `random_state` of None arrives as an empty
  // optional.
  return {.random_state = k.opt_u64("random_state"),
          .n_estimators = k.u64("n_estimators"),
          .learning_rate = k.f64("learning_rate"),
          .max_depth = k.u64("max_depth")};
}

ml::AdaBoostRegressor adaboost_regressor(const KwArgs& k) {
  // The loss is fixed to Linear and has no keyword in kAdaBoostRegressorKeywords.
  return {.random_state = k.opt_u64("random_state"),
          .n_estimators = k.u64("n_estimators"),
          .learning_rate = k.f64("learning_rate"),
          .max_depth = k.u64("max_depth"),
          .loss = ml::AdaBoostLoss::Linear};
}


}  // namespace

// ---- the classes -------------------------------------------------------------------

#define RUDIVIR_GRADIENT_ARGS                                          \
  "\n\nArgs:\n    n_estimators: Number of boosting stages (default 100).\n" \
  "    learning_rate: Shrinkage factor (default 0.1).\n"                \
  "    max_depth: Maximum depth per tree (default 3)."
// Like the one above, a macro because adjacent string literals join at compile time, which a
// constexpr pointer could not do. The text ends without a newline, so whatever is appended must
// begin with one.
#define RUDIVIR_HIST_ARGS                                                      \
  "\n\nArgs:\n    max_iter: Number of boosting iterations (default 100).\n"    \
  "    learning_rate: Shrinkage factor (default 0.1).\n"                       \
  "    max_depth: Maximum tree depth (default 6).\n"                           \
  "    max_bins: Maximum number of histogram bins (default 255)."

// A namespace-scope constexpr would normally be local to this file. The extern declarations in
// boosting.h give the specs external linkage, so that header must stay included and list each of
// them.
constexpr ClassSpec kGradientBoostingClassifierSpec{
    .name = "GradientBoostingClassifier",
    .signature = kGradientSignature,
    .doc = "Gradient Boosting Classifier." RUDIVIR_GRADIENT_ARGS,
    .keywords = kGradientKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&gradient_classifier>,
};
constexpr ClassSpec kGradientBoostingRegressorSpec{
    .name = "GradientBoostingRegressor",
    .signature = kGradientSignature,
    .doc = "Gradient Boosting Regressor." RUDIVIR_GRADIENT_ARGS,
    .keywords = kGradientKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&gradient_regressor>,
};
// The signature is written out in full because kGradientSignature is a pointer and cannot be
// extended by a literal. The doc can reuse the macro and adds only the `drop_rate` line.
constexpr ClassSpec kDartRegressorSpec{
    .name = "DartRegressor",
    .signature = "n_estimators=100, learning_rate=0.1, max_depth=3, drop_rate=0.1",
    .doc = "DART (Dropouts meet Multiple Additive Regression Trees) regressor." RUDIVIR_GRADIENT_ARGS
           "\n    drop_rate: Fraction of trees to drop per iteration (default 0.1).",
    .keywords = kDartKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&dart_regressor>,
};
constexpr ClassSpec kHistGradientBoostingRegressorSpec{
    .name = "HistGradientBoostingRegressor",
    .signature = kHistSignature,
    .doc = "Histogram-based Gradient Boosting Regressor (LightGBM-style)." RUDIVIR_HIST_ARGS,
    .keywords = kHistKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&hist_regressor>,
};
// Shares keywords, signature and argument text with the regressor; the score kind and the build
// function are what make it a classifier.
constexpr ClassSpec kHistGradientBoostingClassifierSpec{
    .name = "HistGradientBoostingClassifier",
    .signature = kHistSignature,
    .doc = "Histogram-based Gradient Boosting Classifier (LightGBM-style)." RUDIVIR_HIST_ARGS,
    .keywords = kHistKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&hist_classifier>,
};
#undef RUDIVIR_GRADIENT_ARGS
#undef RUDIVIR_HIST_ARGS

// Neither AdaBoost spec sets `.doc`, so that member keeps its default.
constexpr ClassSpec kAdaBoostClassifierSpec{
    .name = "AdaBoostClassifier",
    .signature = "n_estimators=50, learning_rate=1.0, max_depth=1, random_state=None",
    .keywords = kAdaBoostClassifierKeywords,
    .score = ScoreKind::Classifier,
    .build = &boxed_build<&adaboost_classifier>,
};
constexpr ClassSpec kAdaBoostRegressorSpec{
    .name = "AdaBoostRegressor",
    .signature = "n_estimators=50, learning_rate=1.0, max_depth=3, random_state=None",
    .keywords = kAdaBoostRegressorKeywords,
    .score = ScoreKind::Regressor,
    .build = &boxed_build<&adaboost_regressor>,
};

}  // namespace rudivir::python::ml_area
