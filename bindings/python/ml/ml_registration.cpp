// The ML area's registration step: every class and module function of
// rudivir.ml, bound on the extension module in one fixed order (the order of
// __all__). A row without an add step is a name whose family is not built yet;
// it is skipped until the family fills the row in. A failing row stops the step,
// and its Python error fails the import.
//
// A family fills its rows with its add steps, for example
//   {"LinearRegression", Row::Class, &add_boxed<kLinearRegressionSpec>},
// (add_boxed: ml/estimator_class_add.h), and its engine inventory function in
// register_estimator_inventory below.
#include <algorithm>
#include <array>
#include <string_view>

#include "ml/automl.h"
#include "ml/boost/boosting_estimators.h"
#include "ml/boosting.h"
#include "ml/cluster.h"
#include "ml/cluster/cluster_estimators.h"
#include "ml/covariance.h"
#include "ml/decomposition.h"
#include "ml/decomposition/decomposition_registry.h"
#include "ml/engine.h"
#include "ml/device.h"
#include "ml/ensemble/ensemble_estimators.h"
#include "ml/estimator_extraction.h"
#include "ml/estimator_class_add.h"
#include "ml/experiment_tracker.h"
#include "ml/explorer.h"
#include "ml/feature_selection.h"
#include "ml/inventory_functions.h"
#include "ml/linear.h"
#include "ml/linear/adapters.h"
#include "ml/metric_functions.h"
#include "ml/misc.h"
#include "ml/misc/misc_registration.h"
#include "ml/model_selection.h"
#include "ml/neighbors.h"
#include "ml/pipeline.h"
#include "ml/preprocessing.h"
#include "ml/py_estimator_registry.h"
#include "ml/svm.h"
#include "ml/svm/adapters.h"
#include "ml/text.h"
#include "ml/text/text_transformers.h"
#include "ml/tree/tree_estimators.h"
#include "ml/trees.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

namespace {

using AddFn = void (*)(py::module_& module, const char* name);

// One entry of kRows: the Python name to bind, what sort of object it is, and the function that
// binds it. The registration loop walks the rows from top to bottom and passes each row's own name
// to its add function. That lets one function serve a whole family: kLinear stands in 18 rows, and
// add_model_selection, for instance, compares the name it is given to decide which class to build.
// A new entry needs a row here and a matching change in the counts asserted below.
struct Row {
  // Read by count_of for the compile-time checks; the registration loop does not look at it. A row
  // with the wrong kind would still be bound, but both counts below would be off by one and the
  // build would stop. The enum is unscoped inside the struct, so that rows can write Row::Class.
  enum Kind : unsigned char { Class, Function };
  // A string literal in each row, so the pointer stays valid for the whole process. The checks
  // wrap it in string_view, because comparing two const char pointers would compare addresses and
  // not text.
  const char* name;
  // Says whether the name is a class or a module function. The family does not decide it: kDevice
  // binds the function device as well as the class use_device.
  Kind kind;
  // Tested against null before the call in register_supervised_estimators.
  AddFn add;  // null: not built yet
};

// Fits experiment_tracker_type to the AddFn signature. That function takes the module alone and
// returns the type, so the row's name is applied here, when the type is added to the module.
void add_experiment_tracker(py::module_& module, const char* name) {
  add_to_module(module, name, ml_area::experiment_tracker_type(module));
}
// The same adapter for automl_type: the type comes from the module alone, and the name AutoMl
// comes from the row.
void add_automl(py::module_& module, const char* name) {
  add_to_module(module, name, ml_area::automl_type(module));
}
// Forwards to the function of the same name in ml_area. The qualifier is needed: an unqualified
// call would find this wrapper itself and recurse without end.
void add_py_estimator_function(py::module_& module, const char* name) {
  ml_area::add_py_estimator_function(module, name);
}

// Short names for the add functions, so that the table stays readable. They are constexpr, which
// kRows needs in order to be a constant that the static_asserts below can read.
constexpr AddFn kMetric = &ml_area::add_metric_function;
constexpr AddFn kInventory = &ml_area::add_inventory_function;
// Points at the local wrapper above, which serves the three rows that manage Python-side
// estimators.
constexpr AddFn kPyEstimator = &add_py_estimator_function;
constexpr AddFn kLinear = &ml_area::add_linear_class;
// Serves two rows of different kinds, device and use_device, and receives the row's name to tell
// them apart.
constexpr AddFn kDevice = &ml_area::add_device_api;
// Serves nine rows, in two groups: seven in the engine and tooling section and the two Onnx
// classes at the end. ExperimentTracker and AutoMl sit among the first group but have adapters of
// their own.
constexpr AddFn kEngine = &ml_area::add_engine_class;
// Serves seven rows. The function compares the name with the ones it knows and returns without
// binding for another name, so the spelling in a row must match the spelling there. The row for
// cross_val_score must also stay below the estimator classes, because its add step looks their
// types up on the module.
constexpr AddFn kSelection = &ml_area::add_model_selection;
constexpr AddFn kPipeline = &ml_area::add_pipeline_class;
constexpr AddFn kPreprocessing = &ml_area::add_preprocessing_class;
// Serves the single row train_test_split, although that row stands among the metric functions.
constexpr AddFn kSplit = &ml_area::add_train_test_split;
constexpr AddFn kSvm = &ml_area::add_svm_class;
constexpr AddFn kText = &ml_area::add_text_class;

// clang-format off
constexpr Row kRows[] = {
    // 1. Linear models
    {"LinearRegression", Row::Class, kLinear}, {"Ridge", Row::Class, kLinear}, {"Lasso", Row::Class, kLinear},
    {"LogisticRegression", Row::Class, kLinear}, {"ElasticNet", Row::Class, kLinear}, {"RidgeCV", Row::Class, kLinear},
    // 2. Further linear, robust and generalised linear models
    {"RidgeClassifier", Row::Class, kLinear}, {"SGDClassifier", Row::Class, kLinear},
    {"SGDRegressor", Row::Class, kLinear}, {"Perceptron", Row::Class, kLinear}, {"BayesianRidge", Row::Class, kLinear},
    {"ARDRegression", Row::Class, kLinear}, {"HuberRegressor", Row::Class, kLinear},
    {"RANSACRegressor", Row::Class, kLinear}, {"TheilSenRegressor", Row::Class, kLinear},
    {"TweedieRegressor", Row::Class, kLinear}, {"PoissonRegressor", Row::Class, kLinear},
    {"GammaRegressor", Row::Class, kLinear},
    // 3. Gradient boosting
    {"GradientBoostingClassifier", Row::Class, &ml_area::add_boxed<ml_area::kGradientBoostingClassifierSpec>},
    {"GradientBoostingRegressor", Row::Class, &ml_area::add_boxed<ml_area::kGradientBoostingRegressorSpec>},
    {"DartRegressor", Row::Class, &ml_area::add_boxed<ml_area::kDartRegressorSpec>},
    {"HistGradientBoostingRegressor", Row::Class, &ml_area::add_boxed<ml_area::kHistGradientBoostingRegressorSpec>},
    {"HistGradientBoostingClassifier", Row::Class, &ml_area::add_boxed<ml_area::kHistGradientBoostingClassifierSpec>},
    // 4. Support vector machines
    {"SVC", Row::Class, kSvm}, {"LinearSVC", Row::Class, kSvm}, {"SVR", Row::Class, kSvm},
    {"LinearSVR", Row::Class, kSvm}, {"NuSVC", Row::Class, kSvm}, {"NuSVR", Row::Class, kSvm},
    {"OneClassSVM", Row::Class, kSvm},
    // 5. Trees and ensembles
    {"DecisionTreeClassifier", Row::Class, &ml_area::add_boxed<ml_area::kDecisionTreeClassifierSpec>},
    {"DecisionTreeRegressor", Row::Class, &ml_area::add_boxed<ml_area::kDecisionTreeRegressorSpec>},
    {"RandomForestClassifier", Row::Class, &ml_area::add_concrete<ml_area::kRandomForestClassifier>},
    {"RandomForestRegressor", Row::Class, &ml_area::add_boxed<ml_area::kRandomForestRegressorSpec>},
    {"AdaBoostClassifier", Row::Class, &ml_area::add_boxed<ml_area::kAdaBoostClassifierSpec>},
    {"AdaBoostRegressor", Row::Class, &ml_area::add_boxed<ml_area::kAdaBoostRegressorSpec>},
    {"BaggingClassifier", Row::Class, &ml_area::add_boxed<ml_area::kBaggingClassifierSpec>},
    {"BaggingRegressor", Row::Class, &ml_area::add_boxed<ml_area::kBaggingRegressorSpec>},
    {"ExtraTreesClassifier", Row::Class, &ml_area::add_concrete<ml_area::kExtraTreesClassifier>},
    {"ExtraTreesRegressor", Row::Class, &ml_area::add_boxed<ml_area::kExtraTreesRegressorSpec>},
    {"IsolationForest", Row::Class, &ml_area::add_concrete<ml_area::kIsolationForest>},
    {"StackingClassifier", Row::Class, &ml_area::add_concrete<ml_area::kStackingClassifier>},
    {"StackingRegressor", Row::Class, &ml_area::add_boxed<ml_area::kStackingRegressorSpec>},
    {"VotingClassifier", Row::Class, &ml_area::add_concrete<ml_area::kVotingClassifier>},
    {"VotingRegressor", Row::Class, &ml_area::add_boxed<ml_area::kVotingRegressorSpec>},
    // 6. Clustering
    {"KMeans", Row::Class, &ml_area::add_concrete<ml_area::kKMeans>},
    {"MiniBatchKMeans", Row::Class, &ml_area::add_concrete<ml_area::kMiniBatchKMeans>},
    {"DBSCAN", Row::Class, &ml_area::add_concrete<ml_area::kDBSCAN>},
    {"HDBSCAN", Row::Class, &ml_area::add_concrete<ml_area::kHDBSCAN>},
    {"OPTICS", Row::Class, &ml_area::add_concrete<ml_area::kOPTICS>},
    {"AgglomerativeClustering", Row::Class, &ml_area::add_concrete<ml_area::kAgglomerativeClustering>},
    {"SpectralClustering", Row::Class, &ml_area::add_concrete<ml_area::kSpectralClustering>},
    {"MeanShift", Row::Class, &ml_area::add_concrete<ml_area::kMeanShift>},
    {"Birch", Row::Class, &ml_area::add_concrete<ml_area::kBirch>},
    {"AffinityPropagation", Row::Class, &ml_area::add_concrete<ml_area::kAffinityPropagation>},
    // 7. Nearest neighbours
    {"KNeighborsClassifier", Row::Class, &ml_area::add_concrete<ml_area::kKNeighborsClassifier>},
    {"KNeighborsRegressor", Row::Class, &ml_area::add_concrete<ml_area::kKNeighborsRegressor>},
    {"RadiusNeighborsClassifier", Row::Class, &ml_area::add_concrete<ml_area::kRadiusNeighborsClassifier>},
    {"RadiusNeighborsRegressor", Row::Class, &ml_area::add_concrete<ml_area::kRadiusNeighborsRegressor>},
    {"NearestCentroid", Row::Class, &ml_area::add_concrete<ml_area::kNearestCentroid>},
    // 8. Decomposition and manifold learning
    {"PCA", Row::Class, &ml_area::add_concrete<ml_area::kPCA>},
    {"IncrementalPCA", Row::Class, &ml_area::add_concrete<ml_area::kIncrementalPCA>},
    {"KernelPCA", Row::Class, &ml_area::add_concrete<ml_area::kKernelPCA>},
    {"FastICA", Row::Class, &ml_area::add_concrete<ml_area::kFastICA>},
    {"NMF", Row::Class, &ml_area::add_concrete<ml_area::kNMF>},
    {"LatentDirichletAllocation", Row::Class, &ml_area::add_concrete<ml_area::kLatentDirichletAllocation>},
    {"TruncatedSVD", Row::Class, &ml_area::add_concrete<ml_area::kTruncatedSVD>},
    {"SparsePCA", Row::Class, &ml_area::add_concrete<ml_area::kSparsePCA>},
    {"DictionaryLearning", Row::Class, &ml_area::add_concrete<ml_area::kDictionaryLearning>},
    {"FactorAnalysis", Row::Class, &ml_area::add_concrete<ml_area::kFactorAnalysis>},
    {"TSNE", Row::Class, &ml_area::add_concrete<ml_area::kTSNE>},
    // 9. Feature selection and kernel approximation
    {"SelectKBest", Row::Class, &ml_area::add_concrete<ml_area::kSelectKBest>}, {"RFE", Row::Class, &ml_area::add_concrete<ml_area::kRFE>}, {"RBFSampler", Row::Class, &ml_area::add_concrete<ml_area::kRBFSampler>},
    {"Nystroem", Row::Class, &ml_area::add_concrete<ml_area::kNystroem>},
    // 10. Scalers, encoders, imputers and transformers
    {"StandardScaler", Row::Class, kPreprocessing}, {"MinMaxScaler", Row::Class, kPreprocessing},
    {"RobustScaler", Row::Class, kPreprocessing}, {"MaxAbsScaler", Row::Class, kPreprocessing},
    {"Normalizer", Row::Class, kPreprocessing}, {"OneHotEncoder", Row::Class, kPreprocessing},
    {"LabelEncoder", Row::Class, kPreprocessing}, {"OrdinalEncoder", Row::Class, kPreprocessing},
    {"LabelBinarizer", Row::Class, kPreprocessing}, {"SimpleImputer", Row::Class, kPreprocessing},
    {"KNNImputer", Row::Class, kPreprocessing}, {"IterativeImputer", Row::Class, kPreprocessing},
    {"Binarizer", Row::Class, kPreprocessing}, {"PolynomialFeatures", Row::Class, kPreprocessing},
    {"PowerTransformer", Row::Class, kPreprocessing}, {"QuantileTransformer", Row::Class, kPreprocessing},
    // 11. Text features
    {"CountVectorizer", Row::Class, kText}, {"HashingVectorizer", Row::Class, kText},
    {"TfidfTransformer", Row::Class, kText}, {"TfidfVectorizer", Row::Class, kText},
    // 12. Probabilistic, neural and other estimators
    {"GaussianNB", Row::Class, &ml_area::add_boxed<ml_area::kGaussianNBSpec>},
    {"MultinomialNB", Row::Class, &ml_area::add_boxed<ml_area::kMultinomialNBSpec>},
    {"BernoulliNB", Row::Class, &ml_area::add_boxed<ml_area::kBernoulliNBSpec>},
    {"MLPClassifier", Row::Class, &ml_area::add_boxed<ml_area::kMLPClassifierSpec>},
    {"MLPRegressor", Row::Class, &ml_area::add_boxed<ml_area::kMLPRegressorSpec>},
    {"LinearDiscriminantAnalysis", Row::Class, &ml_area::add_boxed<ml_area::kLinearDiscriminantAnalysisSpec>},
    {"QuadraticDiscriminantAnalysis", Row::Class, &ml_area::add_boxed<ml_area::kQuadraticDiscriminantAnalysisSpec>},
    {"GaussianProcessRegressor", Row::Class, &ml_area::add_boxed<ml_area::kGaussianProcessRegressorSpec>}, {"GaussianMixture", Row::Class, &ml_area::add_concrete<ml_area::kGaussianMixture>},
    {"BernoulliRBM", Row::Class, &ml_area::add_concrete<ml_area::kBernoulliRBM>}, {"IsotonicRegression", Row::Class, &ml_area::add_boxed<ml_area::kIsotonicRegressionSpec>},
    {"LabelPropagation", Row::Class, &ml_area::add_boxed<ml_area::kLabelPropagationSpec>},
    {"LabelSpreading", Row::Class, &ml_area::add_boxed<ml_area::kLabelSpreadingSpec>},
    {"OneVsRestClassifier", Row::Class, &ml_area::add_one_vs_rest}, {"OneVsOneClassifier", Row::Class, &ml_area::add_one_vs_one},
    {"CalibratedClassifierCV", Row::Class, &ml_area::add_boxed<ml_area::kCalibratedClassifierCVSpec>},
    // 13. Covariance and cross-decomposition
    {"EmpiricalCovariance", Row::Class, &ml_area::add_concrete<ml_area::kEmpiricalCovariance>},
    {"LedoitWolf", Row::Class, &ml_area::add_concrete<ml_area::kLedoitWolf>},
    {"MinCovDet", Row::Class, &ml_area::add_concrete<ml_area::kMinCovDet>},
    {"GraphicalLasso", Row::Class, &ml_area::add_concrete<ml_area::kGraphicalLasso>}, {"PLSRegression", Row::Class, &ml_area::add_boxed<ml_area::kPLSRegressionSpec>},
    {"CCA", Row::Class, &ml_area::add_boxed<ml_area::kCCASpec>},
    // 14. Model selection and composition
    {"RandomizedSearchCV", Row::Class, kSelection}, {"KFold", Row::Class, kSelection}, {"StratifiedKFold", Row::Class, kSelection},
    {"GroupKFold", Row::Class, kSelection}, {"TimeSeriesSplit", Row::Class, kSelection}, {"Pipeline", Row::Class, kPipeline},
    {"GridSearchCV", Row::Class, kSelection}, {"ColumnTransformer", Row::Class, kPipeline},
    {"FeatureUnion", Row::Class, kPipeline},
    // 15. Module functions: metrics, splitting, cross-validation, profiling
    {"accuracy_score", Row::Function, kMetric}, {"precision_score", Row::Function, kMetric},
    {"recall_score", Row::Function, kMetric}, {"f1_score", Row::Function, kMetric},
    {"r2_score", Row::Function, kMetric}, {"mean_squared_error", Row::Function, kMetric},
    {"mean_absolute_error", Row::Function, kMetric}, {"root_mean_squared_error", Row::Function, kMetric},
    {"median_absolute_error", Row::Function, kMetric}, {"explained_variance_score", Row::Function, kMetric},
    {"max_error", Row::Function, kMetric}, {"mean_absolute_percentage_error", Row::Function, kMetric},
    {"mean_squared_log_error", Row::Function, kMetric}, {"confusion_matrix", Row::Function, kMetric},
    {"matthews_corrcoef", Row::Function, kMetric}, {"cohen_kappa_score", Row::Function, kMetric},
    {"log_loss", Row::Function, kMetric}, {"hamming_loss", Row::Function, kMetric},
    {"jaccard_score", Row::Function, kMetric}, {"hinge_loss", Row::Function, kMetric},
    {"brier_score_loss", Row::Function, kMetric}, {"zero_one_loss", Row::Function, kMetric},
    {"balanced_accuracy_score", Row::Function, kMetric}, {"roc_auc_score", Row::Function, kMetric},
    {"average_precision_score", Row::Function, kMetric}, {"train_test_split", Row::Function, kSplit},
    {"cross_val_score", Row::Function, kSelection}, {"data_profile", Row::Function, &ml_area::add_data_profile},
    // 16. Data exploration
    {"DataExplorer", Row::Class, &ml_area::add_data_explorer},
    {"AlertConfig", Row::Class, &ml_area::add_alert_config},
    // 17. The engine's estimator inventory
    {"list_estimators", Row::Function, kInventory}, {"estimator_count", Row::Function, kInventory},
    // 18. Engine and tooling classes
    {"ModelVisualizer", Row::Class, kEngine}, {"ExperimentTracker", Row::Class, &add_experiment_tracker},
    {"ModelRegistry", Row::Class, kEngine}, {"InferenceServer", Row::Class, kEngine},
    {"DriftMonitor", Row::Class, kEngine}, {"AutoMl", Row::Class, &add_automl}, {"FeatureStore", Row::Class, kEngine},
    {"MlEngine", Row::Class, kEngine}, {"MlWorkflow", Row::Class, kEngine},
    // 19. register_py_estimator_functions
    {"register_py_estimator", Row::Function, kPyEstimator}, {"unregister_py_estimator", Row::Function, kPyEstimator},
    {"registered_estimator_ids", Row::Function, kPyEstimator},
    // 20. register_device_api
    {"device", Row::Function, kDevice}, {"use_device", Row::Class, kDevice},
    // 21. register_onnx_classes
    {"OnnxBridge", Row::Class, kEngine}, {"OnnxMetadata", Row::Class, kEngine},
};

// The unsupervised and preprocessing classes, in their own order: the table must
// hold them in this order too (between the supervised ones).
constexpr std::string_view kUnsupervisedOrder[] = {
    "OneClassSVM", "IsolationForest", "KMeans", "MiniBatchKMeans", "DBSCAN", "HDBSCAN", "OPTICS",
    "AgglomerativeClustering", "SpectralClustering", "MeanShift", "Birch", "AffinityPropagation", "PCA",
    "IncrementalPCA", "KernelPCA", "FastICA", "NMF", "LatentDirichletAllocation", "TruncatedSVD", "SparsePCA",
    "DictionaryLearning", "FactorAnalysis", "TSNE", "SelectKBest", "RFE", "RBFSampler", "Nystroem",
    "StandardScaler", "MinMaxScaler", "RobustScaler", "MaxAbsScaler", "Normalizer", "OneHotEncoder",
    "LabelEncoder", "OrdinalEncoder", "LabelBinarizer", "SimpleImputer", "KNNImputer", "IterativeImputer",
    "Binarizer", "PolynomialFeatures", "PowerTransformer", "QuantileTransformer", "CountVectorizer",
    "HashingVectorizer", "TfidfTransformer", "TfidfVectorizer", "GaussianMixture", "BernoulliRBM",
    "LabelPropagation", "LabelSpreading", "EmpiricalCovariance", "LedoitWolf", "MinCovDet", "GraphicalLasso",
    "PLSRegression", "CCA",
};
// clang-format on

constexpr std::size_t count_of(Row::Kind kind) {
  // Adds one for each row of the wanted kind. Being constexpr, the count is worked out while
  // compiling and costs nothing at import.
  std::size_t n = 0;
  for (const Row& row : kRows) n += row.kind == kind ? 1 : 0;
  return n;
}

// Checks that kUnsupervisedOrder is a subsequence of the table, in one pass with a cursor. The
// cursor waits at OneClassSVM while the linear, boosting and first SVM rows go by, then waits at
// IsolationForest while the tree rows go by, and so on. If KMeans stood above IsolationForest, its
// row would pass while the cursor still waited for IsolationForest; the cursor would then stop at
// 2 and the result would be false.
constexpr bool table_holds_unsupervised_in_order() {
  std::size_t next = 0;
  for (const Row& row : kRows) {
    // The bound is tested first: after the last name, CCA, has matched, the cursor is 57 and many
    // rows still follow, so indexing the array would read past its end.
    if (next < std::size(kUnsupervisedOrder) && std::string_view(row.name) == kUnsupervisedOrder[next]) ++next;
  }
  // True when the cursor has consumed the whole list. A name missing from the table stops the
  // cursor there and gives false too.
  return next == std::size(kUnsupervisedOrder);
}

// Compares each pair of rows once, by text. With 174 rows that is 174 * 173 / 2 = 15051
// comparisons, made by the compiler. A repeated name would otherwise run two add steps for one
// attribute and appear twice in _ml_all.
constexpr bool names_unique() {
  // The inner index starts one past the outer one, so a row is not compared with itself and no
  // pair is looked at twice.
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    for (std::size_t j = i + 1; j < std::size(kRows); ++j)
      if (std::string_view(kRows[i].name) == kRows[j].name) return false;
  return true;
}

// Adding or removing a class row means changing this number as well, so a row lost in an edit
// stops the build instead of silently removing a class from the module.
static_assert(count_of(Row::Class) == 140);
// The same guard for functions; with the 140 classes it fixes the table at 174 rows.
static_assert(count_of(Row::Function) == 34);
// Guards the order list itself. The subsequence check would still pass if a name were dropped from
// the list, because a shorter list is easier to satisfy.
static_assert(std::size(kUnsupervisedOrder) == 57);
// Moving a row of the unsupervised or preprocessing group past another one fails here. Moving a
// supervised row does not, since the check skips names that are not next in the list.
static_assert(table_holds_unsupervised_in_order());
// Catches a row pasted twice even when the counts were raised to fit it.
static_assert(names_unique());

// The engine's estimator inventory (list_estimators, estimator_count), filled
// once per process by each family's registration function, in this order; the
// inventory reads newest first.
void register_estimator_inventory() {
  // Survives between calls, so a second run of the registration step in the same process does not
  // enter the estimators twice. A plain bool is enough because callers are serialised by the
  // interpreter lock.
  static bool done = false;  // interpreter lock held
  if (done) return;
  // Set before the calls and not after them: if one of them throws, a later call returns at once
  // and does not repeat the registrations that had already gone through.
  done = true;
  // Independent of the Python classes: these calls take no module and fill the engine's own
  // inventory. A new engine family is added to this sequence, and its place decides where it shows
  // up in the listing.
  ml::register_boosting_estimators();
  ml::register_cluster_estimators();
  ml::register_ensemble_estimators();
  ml::register_linear_estimators();
  ml::register_misc_estimators();
  ml::register_neighbors_estimators();
  ml::register_one_class_svm();
  ml::register_tree_estimators();
  // The transformer inventory, in the same way:
  ml::register_decomposition_transformers();
  // ml::register_preprocessing_estimators();  (src/ml/preprocessing)
  ml::register_text_transformers();
}

}  // namespace

// Binds the whole table on the module, which covers far more than supervised estimators:
// clustering, preprocessing, metrics, the tooling classes and the rest. It fills the engine
// inventory, runs the add steps in table order, publishes the bound names as _ml_all and adds the
// frame capsule. An exception from an add step leaves through here before _ml_all is set.
void register_supervised_estimators(py::module_& module) {
  register_estimator_inventory();
  // Grown row by row and turned into a tuple at the end, because rows without an add step are left
  // out and the final length is not taken from the table.
  py::list added;
  for (const Row& row : kRows) {
    // Skipping the row here also keeps its name out of _ml_all, so the re-export does not ask for
    // an attribute that was not bound.
    if (row.add == nullptr) continue;
    // The order is part of the contract: cross_val_score collects the estimator types already
    // present on the module, so their rows have to run before its own.
    row.add(module, row.name);
    // Reached after the add step has returned, so a name is listed once its step has finished
    // without throwing, in the same order as the table.
    added.append(to_py_str(row.name));
  }
  // rudivir.ml re-exports these names.
  module.attr("_ml_all") = py::tuple(added);
  // Added outside the table, after the name tuple is built, and therefore has no entry in _ml_all.
  ml_area::add_ml_frame_capsule(module);
}

}  // namespace rudivir::python
