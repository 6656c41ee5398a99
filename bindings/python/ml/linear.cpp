// The linear-model classes of rudivir.ml. Each is a boxed class: its constructor
// converts the keywords, fills the settings that Python does not reach with
// fixed values and boxes the engine configuration; fit, predict, score and
// get_params are the frame's. The constructors judge types and words only:
// every numeric rule is the engine fit's.
#include "ml/linear.h"

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ml/estimator_class.h"
#include "ml/estimator_class_add.h"
#include "ml/linear/adapters.h"

namespace rudivir::python::ml_area {

namespace {

// ---- least squares -----------------------------------------------------------------

constexpr Keyword kLinearRegressionKeywords[] = {bool_kw("fit_intercept", true)};
// The part of each string up to the "--" line is the form CPython reads as a text signature, with
// $self marking the bound receiver. Keep that line and the blank one after it when editing a text.
constexpr MethodDocs kLinearRegressionDocs{
    .fit = "fit($self, x, y)\n--\n\nFit the model on training data.\n\nArgs:\n"
           "    X: Training features, shape (n_samples, n_features).\n    y: Target values, shape (n_samples,).",
    .predict = "predict($self, x)\n--\n\nPredict target values for input data.\n\nArgs:\n"
               "    X: Input features, shape (n_samples, n_features).\n\nReturns:\n"
               "    numpy.ndarray of predicted values, shape (n_samples,).",
    .score = "score($self, x, y)\n--\n\nReturn R^2 score on test data.\n\nArgs:\n"
             "    X: Test features, shape (n_samples, n_features).\n    y: True target values, shape (n_samples,).\n\n"
             "Returns:\n    R^2 score (float).",
    .get_params = "get_params($self)\n--\n\nGet hyperparameters as a dict.",
};
// Only fit_intercept is named in the initialiser, so whatever else the configuration holds keeps
// the engine's default.
std::unique_ptr<ml::Estimator> build_linear_regression(const KwArgs& k) {
  return ml::make_estimator(ml::LinearRegression{.fit_intercept = k.flag("fit_intercept")});
}
// Defaults stand in three places: the keyword table, which carries the values, the signature text
// and the doc text. Nothing here ties them together, so a changed default has to be edited in all
// three. The same goes for the specs below.
constexpr ClassSpec kLinearRegressionSpec{
    .name = "LinearRegression",
    .signature = "fit_intercept=True",
    .doc = "Ordinary Least Squares linear regression.\n\nArgs:\n"
           "    fit_intercept: Whether to calculate the intercept (default True).\n\nExample:\n"
           "    >>> model = LinearRegression()\n    >>> model.fit(X_train, y_train)\n"
           "    >>> predictions = model.predict(X_test)\n    >>> score = model.score(X_test, y_test)",
    .keywords = kLinearRegressionKeywords,
    .build = &build_linear_regression,
    .method_docs = &kLinearRegressionDocs,
    .score_not_fitted = ScoreNotFitted::ClassName,
};

// Shared by Ridge and RidgeClassifier, so a keyword added here has to be read in both build
// functions and shown in both signatures.
constexpr Keyword kAlphaInterceptKeywords[] = {float_kw("alpha", 1.0), bool_kw("fit_intercept", true)};
// get_params has no text here and keeps the default that MethodDocs gives it. Designated
// initialisers must follow the order in which the members are declared.
constexpr MethodDocs kRidgeDocs{
    .fit = "fit($self, x, y)\n--\n\nFit the model on training data.",
    .predict = "predict($self, x)\n--\n\nPredict target values.",
    .score = "score($self, x, y)\n--\n\nReturn R^2 score.",
};
// Starts from the engine's default configuration and overwrites the two settings Python may
// choose. The strings given to k must be spelled as in the keyword table.
std::unique_ptr<ml::Estimator> build_ridge(const KwArgs& k) {
  ml::Ridge c;
  c.alpha = k.f64("alpha");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
// No .score is set, so the class keeps the default ScoreKind; the classifiers below set
// ScoreKind::Classifier instead.
constexpr ClassSpec kRidgeSpec{
    .name = "Ridge",
    .signature = "alpha=1.0, fit_intercept=True",
    .doc = "Ridge regression (L2-regularized linear regression).\n\nArgs:\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kAlphaInterceptKeywords,
    .build = &build_ridge,
    .method_docs = &kRidgeDocs,
};

// alphas is a list of floats that may be left out. It has no default here: the fallback list lives
// in the engine configuration.
constexpr Keyword kRidgeCVKeywords[] = {optional_kw(list_kw(float_kw("alphas"))), bool_kw("fit_intercept", true)};
std::unique_ptr<ml::Estimator> build_ridge_cv(const KwArgs& k) {
  ml::RidgeCV c;  // without alphas: 0.1, 1.0, 10.0
  // Assigning only when the keyword was given keeps the engine's three values otherwise. A given
  // list replaces them and does not extend them: with alphas=[0.5, 5.0] only those two are tried.
  if (k.present("alphas")) c.alphas = k.f64_list("alphas");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
// The signature shows None because the keyword has no value of its own; the doc text names the
// values that then apply and has to follow the engine's list if that changes.
constexpr ClassSpec kRidgeCVSpec{
    .name = "RidgeCV",
    .signature = "alphas=None, fit_intercept=True",
    .doc = "Ridge regression with built-in leave-one-out cross-validation for alpha.\n\nArgs:\n"
           "    alphas: List of alpha values to try (default [0.1, 1.0, 10.0]).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kRidgeCVKeywords,
    .build = &build_ridge_cv,
};

// Reads the same two keywords as build_ridge; the type of the configuration is what makes the
// boxed estimator a classifier.
std::unique_ptr<ml::Estimator> build_ridge_classifier(const KwArgs& k) {
  ml::RidgeClassifier c;
  c.alpha = k.f64("alpha");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
constexpr ClassSpec kRidgeClassifierSpec{
    .name = "RidgeClassifier",
    .signature = "alpha=1.0, fit_intercept=True",
    .doc = "Ridge classifier (classification via Ridge regression on binarized targets).\n\nArgs:\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kAlphaInterceptKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_ridge_classifier,
};

// max_iter is 1000 here and in ElasticNet, against 100 for the generalised linear models, so the
// tables cannot be merged without changing a default.
constexpr Keyword kLassoKeywords[] = {float_kw("alpha", 1.0), bool_kw("fit_intercept", true),
                                      int_kw("max_iter", 1000)};
// Goes through the engine function ml::lasso, which takes its settings by position: alpha,
// fit_intercept, max_iter. Numbers and bools can convert into each other silently, so a swapped
// order may still compile.
std::unique_ptr<ml::Estimator> build_lasso(const KwArgs& k) {
  return ml::make_estimator(ml::lasso(k.f64("alpha"), k.flag("fit_intercept"), k.u64("max_iter")));
}
constexpr ClassSpec kLassoSpec{
    .name = "Lasso",
    .signature = "alpha=1.0, fit_intercept=True, max_iter=1000",
    .doc = "Lasso regression (L1-regularized linear regression).\n\nArgs:\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).\n"
           "    max_iter: Maximum iterations for coordinate descent (default 1000).",
    .keywords = kLassoKeywords,
    .build = &build_lasso,
};

constexpr Keyword kElasticNetKeywords[] = {float_kw("alpha", 1.0), float_kw("l1_ratio", 0.5),
                                           bool_kw("fit_intercept", true), int_kw("max_iter", 1000)};
// l1_ratio is the one setting that Lasso does not offer. By the doc text 1.0 leaves only the L1
// term and 0.0 only the L2 term, so the default 0.5 mixes both.
std::unique_ptr<ml::Estimator> build_elastic_net(const KwArgs& k) {
  ml::ElasticNet c;
  c.alpha = k.f64("alpha");
  c.l1_ratio = k.f64("l1_ratio");
  c.max_iter = k.u64("max_iter");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
constexpr ClassSpec kElasticNetSpec{
    .name = "ElasticNet",
    .signature = "alpha=1.0, l1_ratio=0.5, fit_intercept=True, max_iter=1000",
    .doc = "ElasticNet regression (L1 + L2 regularization).\n\nArgs:\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    l1_ratio: L1/L2 mixing (1.0 = Lasso, 0.0 = Ridge, default 0.5).\n"
           "    fit_intercept: Whether to fit an intercept (default True).\n"
           "    max_iter: Maximum iterations (default 1000).",
    .keywords = kElasticNetKeywords,
    .build = &build_elastic_net,
};

// ---- generalised linear models -----------------------------------------------------

constexpr Keyword kGlmKeywords[] = {float_kw("alpha", 1.0), bool_kw("fit_intercept", true), int_kw("max_iter", 100)};

// One body for the engine configurations that have alpha, fit_intercept and max_iter as members; a
// Config without one of them fails to compile. Its other members keep their defaults.
template <typename Config>
std::unique_ptr<ml::Estimator> build_glm(const KwArgs& k) {
  Config c;
  c.alpha = k.f64("alpha");
  c.fit_intercept = k.flag("fit_intercept");
  c.max_iter = k.u64("max_iter");
  return ml::make_estimator(c);
}
// The template argument in .build is what links this Python name to the engine's Poisson model, so
// it has to change along with the name when a spec is copied.
constexpr ClassSpec kPoissonSpec{
    .name = "PoissonRegressor",
    .signature = "alpha=1.0, fit_intercept=True, max_iter=100",
    .doc = "Poisson regressor (GLM for count data, uses log link).\n\nArgs:\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).\n"
           "    max_iter: Maximum iterations (default 100).",
    .keywords = kGlmKeywords,
    .build = &build_glm<ml::PoissonRegressor>,
};
// Uses the keywords and the build template of PoissonRegressor, so a change to either reaches both
// classes.
constexpr ClassSpec kGammaSpec{
    .name = "GammaRegressor",
    .signature = "alpha=1.0, fit_intercept=True, max_iter=100",
    .doc = "Gamma regressor (GLM for positive continuous data, uses log link).\n\nArgs:\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).\n"
           "    max_iter: Maximum iterations (default 100).",
    .keywords = kGlmKeywords,
    .build = &build_glm<ml::GammaRegressor>,
};

// power comes first here and in the signature; the other three repeat kGlmKeywords with the same
// defaults.
constexpr Keyword kTweedieKeywords[] = {float_kw("power", 0.0), float_kw("alpha", 1.0),
                                        bool_kw("fit_intercept", true), int_kw("max_iter", 100)};
// Written out because build_glm does not read power, which would then stay at the engine's default
// whatever the caller passed. By the doc text 1 selects the Poisson case, 2 the Gamma case, and
// the default 0.0 the Gaussian one.
std::unique_ptr<ml::Estimator> build_tweedie(const KwArgs& k) {
  ml::TweedieRegressor c;
  c.power = k.f64("power");
  c.alpha = k.f64("alpha");
  c.fit_intercept = k.flag("fit_intercept");
  c.max_iter = k.u64("max_iter");
  return ml::make_estimator(c);
}
constexpr ClassSpec kTweedieSpec{
    .name = "TweedieRegressor",
    .signature = "power=0.0, alpha=1.0, fit_intercept=True, max_iter=100",
    .doc = "Tweedie regressor (GLM with parameterized power: 0=Gaussian, 1=Poisson, 2=Gamma).\n\nArgs:\n"
           "    power: Tweedie power (default 0.0).\n"
           "    alpha: Regularization strength (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).\n"
           "    max_iter: Maximum iterations (default 100).",
    .keywords = kTweedieKeywords,
    .build = &build_tweedie,
};

// ---- logistic regression -----------------------------------------------------------

// The inverse regularisation strength is the keyword `c`; the engine calls it C.
constexpr Keyword kLogisticKeywords[] = {float_kw("c", 1.0), int_kw("max_iter", 100), bool_kw("fit_intercept", true)};
// Only score has a text of its own; the members for fit, predict and get_params keep their
// defaults.
constexpr MethodDocs kLogisticDocs{.score = "score($self, x, y)\n--\n\nReturn accuracy score for classifiers."};
std::unique_ptr<ml::Estimator> build_logistic(const KwArgs& k) {
  ml::LogisticRegression c;  // L2 penalty, L-BFGS, multinomial beyond two classes, tol 1e-4
  // An inverse strength works the other way round from alpha in the classes above: a smaller value
  // regularises more, so c=0.1 shrinks the coefficients harder than the default 1.0.
  c.C = k.f64("c");
  c.max_iter = k.u64("max_iter");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
constexpr ClassSpec kLogisticSpec{
    .name = "LogisticRegression",
    .signature = "c=1.0, max_iter=100, fit_intercept=True",
    .doc = "Logistic regression classifier.\n\nArgs:\n"
           "    C: Inverse of regularization strength (default 1.0).\n"
           "    max_iter: Maximum iterations (default 100).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kLogisticKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_logistic,
    .method_docs = &kLogisticDocs,
};

// ---- stochastic gradient descent and the perceptron --------------------------------

// The words of each table are the engine parser's; an unknown one gets the
// parser's own message.
constexpr std::string_view kClassifierLosses[] = {"hinge", "log_loss", "modified_huber", "squared_hinge",
                                                  "perceptron"};
// Has no word in common with the classifier's list, so a loss that suits one SGD class is refused
// by the other.
constexpr std::string_view kRegressorLosses[] = {"squared_error", "huber", "epsilon_insensitive"};
// Shared by both SGD classes. "none" is a word like the others, a string and not Python's None.
constexpr std::string_view kPenalties[] = {"l1", "l2", "elasticnet", "none"};

// Parses the refused word again only to obtain the error text. error() may be read only after a
// failed parse, so each word the parser accepts must also stand in kClassifierLosses. The first
// argument is ignored, as the parser's message is used whole.
std::string unknown_classifier_loss(std::string_view, std::string_view word) {
  return ml::parse_classifier_loss(word).error();
}
// The same rule ties this to kRegressorLosses: a word the parser knows but the table lacks would
// reach error() on a successful result, which is undefined behaviour.
std::string unknown_regressor_loss(std::string_view, std::string_view word) {
  return ml::parse_regressor_loss(word).error();
}
// Serves both SGD classes through kPenaltyWords, under the same rule for kPenalties.
std::string unknown_penalty(std::string_view, std::string_view word) { return ml::parse_sgd_penalty(word).error(); }

// Joins the accepted words to the function that words the refusal, so a keyword declaration names
// one object for both.
constexpr WordTable kClassifierLossWords{kClassifierLosses, &unknown_classifier_loss};
constexpr WordTable kRegressorLossWords{kRegressorLosses, &unknown_regressor_loss};
constexpr WordTable kPenaltyWords{kPenalties, &unknown_penalty};

// The default words hinge and l2 are entries of their tables. A new default has to be one too, as
// build_sgd_classifier parses it like a word the caller gave.
constexpr Keyword kSgdClassifierKeywords[] = {
    word_kw("loss", "hinge", kClassifierLossWords), word_kw("penalty", "l2", kPenaltyWords),
    float_kw("alpha", 1e-4), int_kw("max_iter", 1000), bool_kw("fit_intercept", true)};
// Differs from the classifier's table only in the loss, which has other words and another default.
constexpr Keyword kSgdRegressorKeywords[] = {
    word_kw("loss", "squared_error", kRegressorLossWords), word_kw("penalty", "l2", kPenaltyWords),
    float_kw("alpha", 1e-4), int_kw("max_iter", 1000), bool_kw("fit_intercept", true)};

// The words were matched against their tables when the keywords were converted.
template <typename T>
T parsed(std::expected<T, std::string> word) {
  // Reached only when a table holds a word that its parser refuses. That is a disagreement between
  // two pieces of code and not a mistake in the caller's input, hence logic_error.
  if (!word) throw std::logic_error(word.error());
  return *word;
}

std::unique_ptr<ml::Estimator> build_sgd_classifier(const KwArgs& k) {
  ml::SGDClassifier c;  // l1_ratio 0.15, tol 1e-3, eta0 0.01, optimal schedule, seed 42, shuffled
  // A loss of "log_loss" is first found in kClassifierLosses and only here turned into the type of
  // c.loss. parsed() takes its type from the parser's result, so one helper serves loss and
  // penalty.
  c.loss = parsed(ml::parse_classifier_loss(k.word("loss")));
  c.penalty = parsed(ml::parse_sgd_penalty(k.word("penalty")));
  c.alpha = k.f64("alpha");
  c.max_iter = k.u64("max_iter");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
std::unique_ptr<ml::Estimator> build_sgd_regressor(const KwArgs& k) {
  ml::SGDRegressor c;  // l1_ratio 0.15, tol 1e-3, eta0 0.01, inverse scaling with 0.25, seed 42, shuffled
  // The parser here and kRegressorLossWords in the keyword table belong together: with the
  // classifier's parser, "squared_error" would pass the table and then have to be parsed by a
  // function for other words.
  c.loss = parsed(ml::parse_regressor_loss(k.word("loss")));
  c.penalty = parsed(ml::parse_sgd_penalty(k.word("penalty")));
  c.alpha = k.f64("alpha");
  c.max_iter = k.u64("max_iter");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}

// The doc text repeats the words of kClassifierLosses and kPenalties by hand, so a new word has to
// be added there as well as to the tables.
constexpr ClassSpec kSgdClassifierSpec{
    .name = "SGDClassifier",
    .signature = "loss=\"hinge\", penalty=\"l2\", alpha=1e-4, max_iter=1000, fit_intercept=True",
    .doc = "Stochastic Gradient Descent classifier.\n\nArgs:\n"
           "    loss: Loss function (\"hinge\", \"log_loss\", \"modified_huber\", \"squared_hinge\", \"perceptron\").\n"
           "    penalty: Regularization (\"l1\", \"l2\", \"elasticnet\", \"none\").\n"
           "    alpha: Regularization strength (default 0.0001).\n"
           "    max_iter: Maximum epochs (default 1000).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kSgdClassifierKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_sgd_classifier,
};
// Leaves .score at its default, unlike SGDClassifier, although the two share the penalty words and
// the numeric keywords.
constexpr ClassSpec kSgdRegressorSpec{
    .name = "SGDRegressor",
    .signature = "loss=\"squared_error\", penalty=\"l2\", alpha=1e-4, max_iter=1000, fit_intercept=True",
    .doc = "Stochastic Gradient Descent regressor.\n\nArgs:\n"
           "    loss: Loss function (\"squared_error\", \"huber\", \"epsilon_insensitive\").\n"
           "    penalty: Regularization (\"l1\", \"l2\", \"elasticnet\", \"none\").\n"
           "    alpha: Regularization strength (default 0.0001).\n"
           "    max_iter: Maximum epochs (default 1000).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kSgdRegressorKeywords,
    .build = &build_sgd_regressor,
};

// eta0 is a keyword here, with default 1.0, while the two SGD classes keep the engine's fixed
// 0.01.
constexpr Keyword kPerceptronKeywords[] = {int_kw("max_iter", 1000), float_kw("eta0", 1.0),
                                           bool_kw("fit_intercept", true)};
// Offers neither loss nor penalty, so a caller who wants to choose them has to use SGDClassifier,
// whose losses include "perceptron".
std::unique_ptr<ml::Estimator> build_perceptron(const KwArgs& k) {
  ml::Perceptron c;  // tol 1e-3, seed 42, shuffled
  c.max_iter = k.u64("max_iter");
  c.eta0 = k.f64("eta0");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
// .score has to be set for a classifier; left out, the class would get the default kind that the
// regressors use.
constexpr ClassSpec kPerceptronSpec{
    .name = "Perceptron",
    .signature = "max_iter=1000, eta0=1.0, fit_intercept=True",
    .doc = "Perceptron linear classifier (SGD with hinge loss, no regularization).\n\nArgs:\n"
           "    max_iter: Maximum epochs (default 1000).\n"
           "    eta0: Learning rate (default 1.0).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kPerceptronKeywords,
    .score = ScoreKind::Classifier,
    .build = &build_perceptron,
};

// ---- Bayesian regression -----------------------------------------------------------

constexpr Keyword kBayesianKeywords[] = {int_kw("max_iter", 300), float_kw("tol", 1e-3),
                                         bool_kw("fit_intercept", true)};
// The priors (1e-6 each), the pruning threshold and the initial precisions stay
// the engine's defaults.
template <typename Config>
std::unique_ptr<ml::Estimator> build_bayesian(const KwArgs& k) {
  // Config must have max_iter, tol and fit_intercept as members. Of the classes here only the two
  // built by this template let Python set tol; a larger value accepts convergence sooner, so 1e-2
  // usually takes fewer iterations than 1e-3.
  Config c;
  c.max_iter = k.u64("max_iter");
  c.tol = k.f64("tol");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}

// Shares its keyword table and build template with ARDRegression; the template argument picks the
// engine model.
constexpr ClassSpec kBayesianRidgeSpec{
    .name = "BayesianRidge",
    .signature = "max_iter=300, tol=1e-3, fit_intercept=True",
    .doc = "Bayesian Ridge regression with evidence maximization.\n\nArgs:\n"
           "    max_iter: Maximum iterations (default 300).\n"
           "    tol: Convergence tolerance (default 0.001).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kBayesianKeywords,
    .build = &build_bayesian<ml::BayesianRidge>,
};
// Automatic relevance determination gives each coefficient a precision of its own, where Bayesian
// ridge has one for all. Coefficients can thus be driven out one by one, which is what makes the
// result sparse.
constexpr ClassSpec kArdSpec{
    .name = "ARDRegression",
    .signature = "max_iter=300, tol=1e-3, fit_intercept=True",
    .doc = "Automatic Relevance Determination regression (sparse Bayesian regression).\n\nArgs:\n"
           "    max_iter: Maximum iterations (default 300).\n"
           "    tol: Convergence tolerance (default 0.001).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kBayesianKeywords,
    .build = &build_bayesian<ml::ARDRegression>,
};

// ---- robust regression -------------------------------------------------------------

constexpr Keyword kHuberKeywords[] = {float_kw("epsilon", 1.35), float_kw("alpha", 1e-4), int_kw("max_iter", 100),
                                      bool_kw("fit_intercept", true)};
std::unique_ptr<ml::Estimator> build_huber(const KwArgs& k) {
  ml::HuberRegressor c;  // tol 1e-5
  c.epsilon = k.f64("epsilon");
  c.alpha = k.f64("alpha");
  c.max_iter = k.u64("max_iter");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
// alpha defaults to 1e-4 as in the SGD classes, not to the 1.0 of Ridge.
constexpr ClassSpec kHuberSpec{
    .name = "HuberRegressor",
    .signature = "epsilon=1.35, alpha=1e-4, max_iter=100, fit_intercept=True",
    .doc = "Huber regressor: robust to outliers via Huber loss.\n\nArgs:\n"
           "    epsilon: Threshold between squared and linear loss (default 1.35).\n"
           "    alpha: Regularization strength (default 0.0001).\n"
           "    max_iter: Maximum iterations (default 100).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kHuberKeywords,
    .build = &build_huber,
};

constexpr Keyword kRansacKeywords[] = {int_kw("max_trials", 100), bool_kw("fit_intercept", true)};
// The sample size, the residual threshold and the seed have no keyword. Exposing one takes an
// entry in the table, an assignment here and a change to both texts of the spec.
std::unique_ptr<ml::Estimator> build_ransac(const KwArgs& k) {
  ml::RANSACRegressor c;  // min_samples and residual_threshold from the data, seed 42
  c.max_trials = k.u64("max_trials");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
constexpr ClassSpec kRansacSpec{
    .name = "RANSACRegressor",
    .signature = "max_trials=100, fit_intercept=True",
    .doc = "RANSAC (Random Sample Consensus) robust meta-estimator.\n\nArgs:\n"
           "    max_trials: Maximum RANSAC iterations (default 100).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kRansacKeywords,
    .build = &build_ransac,
};

constexpr Keyword kTheilSenKeywords[] = {int_kw("max_subpopulation", 10000), bool_kw("fit_intercept", true)};
// max_subpopulation caps the subsets considered. Counting pairs of samples, 100 samples give 100 *
// 99 / 2 = 4950 pairs, below the default of 10000, and 200 samples give 19900, above it.
std::unique_ptr<ml::Estimator> build_theil_sen(const KwArgs& k) {
  ml::TheilSenRegressor c;  // seed 42
  c.max_subpopulation = k.u64("max_subpopulation");
  c.fit_intercept = k.flag("fit_intercept");
  return ml::make_estimator(c);
}
constexpr ClassSpec kTheilSenSpec{
    .name = "TheilSenRegressor",
    .signature = "max_subpopulation=10000, fit_intercept=True",
    .doc = "Theil-Sen regressor: median of pairwise slopes (high breakdown point).\n\nArgs:\n"
           "    max_subpopulation: Maximum subsamples to consider (default 10000).\n"
           "    fit_intercept: Whether to fit an intercept (default True).",
    .keywords = kTheilSenKeywords,
    .build = &build_theil_sen,
};

// ---- the add steps -----------------------------------------------------------------

struct LinearClass {
  // Repeats the .name of the spec in the same entry; the two have to stay equal.
  std::string_view name;
  // An instantiation of add_boxed, which also receives the name the caller asked for.
  void (*add)(pybind11::module_& module, const char* name);
};

// The spec is a template argument, so each class gets an adding function of its own and the entry
// holds just its address. A spec without an entry here cannot reach a module, as add_linear_class
// looks nowhere else.
constexpr LinearClass kClasses[] = {
    {"LinearRegression", &add_boxed<kLinearRegressionSpec>},
    {"Ridge", &add_boxed<kRidgeSpec>},
    {"Lasso", &add_boxed<kLassoSpec>},
    {"LogisticRegression", &add_boxed<kLogisticSpec>},
    {"ElasticNet", &add_boxed<kElasticNetSpec>},
    {"RidgeCV", &add_boxed<kRidgeCVSpec>},
    {"RidgeClassifier", &add_boxed<kRidgeClassifierSpec>},
    {"SGDClassifier", &add_boxed<kSgdClassifierSpec>},
    {"SGDRegressor", &add_boxed<kSgdRegressorSpec>},
    {"Perceptron", &add_boxed<kPerceptronSpec>},
    {"BayesianRidge", &add_boxed<kBayesianRidgeSpec>},
    {"ARDRegression", &add_boxed<kArdSpec>},
    {"HuberRegressor", &add_boxed<kHuberSpec>},
    {"RANSACRegressor", &add_boxed<kRansacSpec>},
    {"TheilSenRegressor", &add_boxed<kTheilSenSpec>},
    {"TweedieRegressor", &add_boxed<kTweedieSpec>},
    {"PoissonRegressor", &add_boxed<kPoissonSpec>},
    {"GammaRegressor", &add_boxed<kGammaSpec>},
};

}  // namespace

// Adds at most one class per call and stops at the first match, so a repeated name would hide the
// later entry. A plain return does not tell the caller whether a class was added.
void add_linear_class(pybind11::module_& module, const char* name) {
  for (const LinearClass& c : kClasses) {
    // Comparing a string_view with a const char* compares characters, not pointers; name must be
    // null-terminated and not null.
    if (c.name == name) {
      c.add(module, name);
      return;
    }
  }
}

}  // namespace rudivir::python::ml_area
