"""The ML area's registration: its names in their fixed order, the classes'
module, and the rudivir.ml package that re-exports them."""

import rudivir.ml as ml
from rudivir import _rudivir

GROUPS = [
    "LinearRegression Ridge Lasso LogisticRegression ElasticNet RidgeCV",
    "RidgeClassifier SGDClassifier SGDRegressor Perceptron BayesianRidge ARDRegression HuberRegressor "
    "RANSACRegressor TheilSenRegressor TweedieRegressor PoissonRegressor GammaRegressor",
    "GradientBoostingClassifier GradientBoostingRegressor DartRegressor HistGradientBoostingRegressor "
    "HistGradientBoostingClassifier",
    "SVC LinearSVC SVR LinearSVR NuSVC NuSVR OneClassSVM",
    "DecisionTreeClassifier DecisionTreeRegressor RandomForestClassifier RandomForestRegressor AdaBoostClassifier "
    "AdaBoostRegressor BaggingClassifier BaggingRegressor ExtraTreesClassifier ExtraTreesRegressor IsolationForest "
    "StackingClassifier StackingRegressor VotingClassifier VotingRegressor",
    "KMeans MiniBatchKMeans DBSCAN HDBSCAN OPTICS AgglomerativeClustering SpectralClustering MeanShift Birch "
    "AffinityPropagation",
    "KNeighborsClassifier KNeighborsRegressor RadiusNeighborsClassifier RadiusNeighborsRegressor NearestCentroid",
    "PCA IncrementalPCA KernelPCA FastICA NMF LatentDirichletAllocation TruncatedSVD SparsePCA DictionaryLearning "
    "FactorAnalysis TSNE",
    "SelectKBest RFE RBFSampler Nystroem",
    "StandardScaler MinMaxScaler RobustScaler MaxAbsScaler Normalizer OneHotEncoder LabelEncoder OrdinalEncoder "
    "LabelBinarizer SimpleImputer KNNImputer IterativeImputer Binarizer PolynomialFeatures PowerTransformer "
    "QuantileTransformer",
    "CountVectorizer HashingVectorizer TfidfTransformer TfidfVectorizer",
    "GaussianNB MultinomialNB BernoulliNB MLPClassifier MLPRegressor LinearDiscriminantAnalysis "
    "QuadraticDiscriminantAnalysis GaussianProcessRegressor GaussianMixture BernoulliRBM IsotonicRegression "
    "LabelPropagation LabelSpreading OneVsRestClassifier OneVsOneClassifier CalibratedClassifierCV",
    "EmpiricalCovariance LedoitWolf MinCovDet GraphicalLasso PLSRegression CCA",
    "RandomizedSearchCV KFold StratifiedKFold GroupKFold TimeSeriesSplit Pipeline GridSearchCV ColumnTransformer "
    "FeatureUnion",
    "accuracy_score precision_score recall_score f1_score r2_score mean_squared_error mean_absolute_error "
    "root_mean_squared_error median_absolute_error explained_variance_score max_error "
    "mean_absolute_percentage_error mean_squared_log_error confusion_matrix matthews_corrcoef cohen_kappa_score "
    "log_loss hamming_loss jaccard_score hinge_loss brier_score_loss zero_one_loss balanced_accuracy_score "
    "roc_auc_score average_precision_score train_test_split cross_val_score data_profile",
    "DataExplorer AlertConfig",
    "list_estimators estimator_count",
    "ModelVisualizer ExperimentTracker ModelRegistry InferenceServer DriftMonitor AutoMl FeatureStore MlEngine "
    "MlWorkflow",
    "register_py_estimator unregister_py_estimator registered_estimator_ids",
    "device use_device",
    "OnnxBridge OnnxMetadata",
]
ORDER = [name for group in GROUPS for name in group.split()]


def test_the_table_has_140_classes_and_34_functions():
    assert len(ORDER) == 174 and len(set(ORDER)) == 174


def test_present_names_follow_the_table_in_all():
    present = list(_rudivir._ml_all)
    assert present == [name for name in ORDER if name in present]
    names = _rudivir.__all__
    positions = [names.index(name) for name in present]
    assert positions == sorted(positions)
    # What is built so far; each family adds its rows.
    for name in ["ExperimentTracker", "r2_score", "balanced_accuracy_score", "list_estimators", "estimator_count",
                 "register_py_estimator", "unregister_py_estimator", "registered_estimator_ids"]:
        assert name in present
    # The three Python-estimator functions come after every estimator and tooling class.
    before = [n for n in present if ORDER.index(n) < ORDER.index("register_py_estimator")]
    assert present[: len(before)] == before


def test_classes_report_rudivir_ml_as_their_module():
    for name in _rudivir._ml_all:
        value = getattr(_rudivir, name)
        if isinstance(value, type):
            assert value.__module__ == ("rudivir._rudivir" if name == "ModelVisualizer" else "rudivir.ml"), name


def test_functions_carry_their_text_signatures():
    assert _rudivir.register_py_estimator.__text_signature__ == "(cls)"
    assert _rudivir.register_py_estimator.__doc__.startswith(
        "Register a user-defined Python estimator or transformer class.")
    assert _rudivir.unregister_py_estimator.__doc__.startswith(
        "Unregister a previously registered class. Primarily for test isolation.")
    assert _rudivir.registered_estimator_ids.__text_signature__ == "()"
    assert _rudivir.list_estimators.__doc__ == "List all registered estimator names."
    assert _rudivir.estimator_count.__doc__ == "Get the total number of registered estimators."


def test_rudivir_ml_reexports_the_area():
    assert ml.__all__ == list(_rudivir._ml_all) + ["register_estimator"]
    for name in _rudivir._ml_all:
        assert getattr(ml, name) is getattr(_rudivir, name)
    assert ml.register_estimator is ml.register_py_estimator


def test_selection_composite_and_engine_classes_are_open_to_subclassing_and_the_others_final():
    # The groups from model selection on (splitters, searches, composites, data
    # exploration, tooling, device pinning, ONNX) take subclasses; every estimator
    # and transformer class before them is final.
    first_open = ORDER.index("RandomizedSearchCV")
    classes = [name for name in _rudivir._ml_all if isinstance(getattr(_rudivir, name), type)]
    for name in classes:
        cls = getattr(_rudivir, name)
        if ORDER.index(name) >= first_open:
            assert issubclass(type("Sub", (cls,), {}), cls), name
        else:
            try:
                type("Sub", (cls,), {})
            except TypeError:
                continue
            raise AssertionError(f"{name} takes a subclass")
    assert sum(ORDER.index(name) >= first_open for name in classes) == 23
    assert sum(ORDER.index(name) < first_open for name in classes) == 117
