/*
 * Exercises the estimators through the registry and the common boxed interface rather than through
 * their own types. A table of names, kinds and default parameters drives the checks that look up a
 * factory, build a box, fit it and predict. Other tests cover parameter changes, the wrappers that
 * accept a single column, the transformer adapter and the two PLS fits. Registration has to run
 * before a lookup by name, so the tests that use the registry call it first; repeated calls are
 * harmless.
 */
#include "ml/misc/misc_estimators.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/registry.h"
#include "ml/misc/misc_params.h"
#include "ml/misc/tests/misc_test_data.h"

namespace rudivir::ml {
namespace {

using misc_testing::error_text;
using misc_testing::value_of;
using misc_testing::view_of;

// One expected registration: the name to look up, the kind it must report and the parameters a
// freshly made box must return.
struct Entry {
  const char* name;
  EstimatorKind kind;
  ParamMap defaults;
};

// Listed in registration order, the reverse of what the registry returns. The defaults come from
// default-constructed configurations, so the table follows a changed default without editing. The
// MLP and PLS pairs share a configuration type and differ by name, and the MLP pair also by kind.
std::vector<Entry> entries() {
  return {
      {"GaussianNB", EstimatorKind::Classifier, get_params(GaussianNB{})},
      {"BernoulliNB", EstimatorKind::Classifier, get_params(BernoulliNB{})},
      {"LinearDiscriminantAnalysis", EstimatorKind::Classifier, get_params(LinearDiscriminantAnalysis{})},
      {"QuadraticDiscriminantAnalysis", EstimatorKind::Classifier, get_params(QuadraticDiscriminantAnalysis{})},
      {"GaussianProcessRegressor", EstimatorKind::Regressor, get_params(GaussianProcessRegressor{})},
      {"MLPClassifier", EstimatorKind::Classifier, get_params(MlpConfig{})},
      {"MLPRegressor", EstimatorKind::Regressor, get_params(MlpConfig{})},
      {"CalibratedClassifierCV", EstimatorKind::Classifier, get_params(CalibratedClassifierCV{})},
      {"IsotonicRegression", EstimatorKind::Regressor, get_params(IsotonicRegression{})},
      {"PLSRegression", EstimatorKind::Regressor, get_params(PlsConfig{})},
      {"PLSCanonical", EstimatorKind::Regressor, get_params(PlsConfig{})},
      {"MultinomialNB", EstimatorKind::Classifier, get_params(MultinomialNB{})},
      {"CCA", EstimatorKind::Regressor, get_params(CcaConfig{})},
      {"LabelPropagation", EstimatorKind::Classifier, get_params(LabelPropagation{})},
      {"LabelSpreading", EstimatorKind::Classifier, get_params(LabelSpreading{})},
  };
}

TEST(MiscEstimators, RegistryCreatesEngineDefaults) {
  register_misc_estimators();
  register_misc_estimators();  // once only
  // Newest first: the reverse of the registration order, one block.
  const std::vector<std::string_view> names = registered_estimator_names();
  const std::vector<std::string_view> expected = {
      "LabelSpreading",         "LabelPropagation",         "CCA",
      "MultinomialNB",          "PLSCanonical",             "PLSRegression",
      "IsotonicRegression",     "CalibratedClassifierCV",   "MLPRegressor",
      "MLPClassifier",          "GaussianProcessRegressor", "QuadraticDiscriminantAnalysis",
      "LinearDiscriminantAnalysis", "BernoulliNB",          "GaussianNB"};
  // The whole list is compared, so an entry registered twice, left out or moved fails here.
  EXPECT_EQ(names, expected);
  // An unknown key, and known keys whose values have the wrong type, such as text for alpha or an
  // integer for increasing. The factories are expected to ignore them and keep the defaults rather
  // than fail.
  const ParamMap foreign = {{"no_such_key", std::int64_t{3}}, {"alpha", std::string("big")},
                            {"max_iter", 3.5}, {"increasing", std::int64_t{0}}, {"n_components", true}};
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    const EstimatorRegistration* entry = find_estimator(e.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, e.kind);
    // The registration itself advertises no defaults; the full set is available only from a box
    // that has been made.
    EXPECT_TRUE(entry->default_params().empty());
    const auto made = value_of(entry->factory({}));
    EXPECT_EQ(made->kind(), e.kind);
    EXPECT_EQ(made->get_params(), e.defaults);
    EXPECT_EQ(value_of(entry->factory(foreign))->get_params(), e.defaults);
    EXPECT_EQ(made->clone_box()->get_params(), e.defaults);
  }
  ASSERT_NE(find_transformer("BernoulliRBM"), nullptr);
  EXPECT_TRUE(find_transformer("BernoulliRBM")->default_params().empty());
}

TEST(MiscEstimators, CalibratedMethodWordAndReceiverUnchanged) {
  register_misc_estimators();
  const EstimatorRegistration* entry = find_estimator("CalibratedClassifierCV");
  ASSERT_NE(entry, nullptr);
  // Unlike a value of the wrong type, a text value that is not one of the two method names is an
  // error, and the match is case-sensitive: 'Sigmoid' is refused below.
  const auto isotonic = value_of(entry->factory({{"method", std::string("isotonic")}, {"cv", std::int64_t{3}}}));
  EXPECT_EQ(isotonic->get_params(), (ParamMap{{"cv", std::int64_t{3}}, {"method", std::string("isotonic")}}));
  const auto bad = entry->factory({{"method", std::string("Sigmoid")}});
  EXPECT_EQ(error_text(bad), "invalid parameter `method`: expected 'sigmoid' or 'isotonic', got 'Sigmoid'");
  // A failing set_params applies nothing and leaves its receiver as it was.
  EXPECT_FALSE(isotonic->set_params({{"method", std::string("platt")}, {"cv", std::int64_t{9}}}));
  // set_params returns a new box. The isotonic box must keep its own method after both the failed
  // and the successful call.
  const auto sigmoid = value_of(isotonic->set_params({{"method", std::string("sigmoid")}}));
  EXPECT_EQ(sigmoid->get_params().at("method"), ParamValue{std::string("sigmoid")});
  EXPECT_EQ(isotonic->get_params().at("method"), ParamValue{std::string("isotonic")});

  const auto gpr = make_estimator(GaussianProcessRegressor{});
  const auto changed = value_of(gpr->set_params({{"alpha", 0.5}, {"n_restarts_optimizer", std::int64_t{0}}}));
  EXPECT_EQ(changed->get_params().at("alpha"), ParamValue{0.5});
  // The original still holds 1e-10 although the changed copy holds 0.5, so the two boxes do not
  // share parameters.
  EXPECT_EQ(gpr->get_params().at("alpha"), ParamValue{1e-10});
}

TEST(MiscEstimators, EveryBoxFitsThroughTheInterface) {
  register_misc_estimators();
  const auto data = misc_testing::blobs(40, 3, 2, 11);
  // Takes the first 40 stored numbers as a 40 x 1 input. They need not be one feature of the data,
  // because the test looks at shapes and success, not at the quality of the fit.
  const std::vector<double> column(data.x.data.begin(), data.x.data.begin() + 40);  // 40 x 1
  const MatrixView one = MatrixView::row_major(column.data(), 40, 1);
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    const std::string name = e.name;
    // These two accept exactly one feature, so the full matrix would be refused with a dimension
    // error.
    const bool one_column = name == "CalibratedClassifierCV" || name == "IsotonicRegression";
    const MatrixView x = one_column ? one : data.x.view();
    // The iteration limit shortens the iterative fits. Passing it to all entries works because a
    // factory ignores keys it does not know.
    const auto estimator = value_of(find_estimator(e.name)->factory({{"max_iter", std::int64_t{20}}}));
    // The same class labels serve as numeric targets for the regressors.
    const auto model = value_of(estimator->fit(x, view_of(data.y), {}));
    EXPECT_EQ(value_of(model->predict(x)).size(), 40u);
  }
}

TEST(MiscEstimators, OneColumnWrappers) {
  const std::vector<double> x5{0, 1, 2, 3, 4}, y5{0, 0, 1, 1, 1};
  const std::vector<double> wide(10, 1.0);
  const MatrixView col = MatrixView::row_major(x5.data(), 5, 1);
  // A view with five rows and no columns. The row count matches y, so the error must come from the
  // width and not from the length.
  const MatrixView none{wide.data(), 5, 0, 0, 1};
  const MatrixView two = MatrixView::row_major(wide.data(), 5, 2);
  const auto calibrated = make_estimator(CalibratedClassifierCV{.method = CalibrationMethod::Sigmoid, .cv = 1});
  const auto isotonic = make_estimator(IsotonicRegression{});
  const auto cal_model = value_of(calibrated->fit(col, view_of(y5), {}));
  const auto iso_model = value_of(isotonic->fit(col, view_of(y5), {}));
  EXPECT_EQ(value_of(iso_model->predict(col)).size(), 5u);
  struct Case {
    MatrixView x;
    const char* got;
  };
  // Too few and too many columns give the same wording in fit and in predict, with the count
  // found. Predict is called on models already fitted on one column, so the width is checked again
  // there.
  for (const Case& c : {Case{none, "0 features"}, Case{two, "2 features"}}) {
    const std::string cal = std::string("dimension mismatch: expected 1 feature (decision function values), got ") + c.got;
    const std::string iso = std::string("dimension mismatch: expected 1 feature (1-D isotonic regression), got ") + c.got;
    EXPECT_EQ(error_text(calibrated->fit(c.x, view_of(y5), {})), cal);
    EXPECT_EQ(error_text(cal_model->predict(c.x)), cal);
    EXPECT_EQ(error_text(isotonic->fit(c.x, view_of(y5), {})), iso);
    EXPECT_EQ(error_text(iso_model->predict(c.x)), iso);
  }
  // The length check comes before the width.
  EXPECT_EQ(error_text(calibrated->fit(MatrixView::row_major(wide.data(), 4, 2), view_of(y5), {})),
            "dimension mismatch: expected X has 4 samples, got y has 5 samples");

  // A column of a wider matrix is read through its stride.
  const auto data = misc_testing::normal_matrix(30, 3, 5);
  std::vector<double> copy(30), target(30);
  for (std::size_t i = 0; i < 30; ++i) {
    copy[i] = data(i, 1);
    target[i] = data(i, 1) + 0.3 * data(i, 2) > 0 ? 1.0 : 0.0;
  }
  // Starts at the second stored number and steps three per row, so row i reads element 1 + 3i,
  // which is data(i, 1); row 5 reads element 16. Code that ignored the stride would mix in the
  // other two columns.
  const MatrixView slice{data.data.data() + 1, 30, 1, 3, 1};
  const MatrixView packed = MatrixView::row_major(copy.data(), 30, 1);
  // Each estimator is fitted on the strided view and on a packed copy of the same column. The
  // predictions must be identical, since the numbers are the same and just the layout differs.
  for (const auto* e : {&calibrated, &isotonic}) {
    const auto a = value_of((*e)->fit(slice, view_of(target), {}));
    const auto b = value_of((*e)->fit(packed, view_of(target), {}));
    EXPECT_EQ(value_of(a->predict(slice)), value_of(b->predict(packed)));
  }

  // Isotonic calibration through (0, 0) and (1, 1): 0.5 interpolates to exactly 0.5.
  const std::vector<double> s{0, 1, 0, 1}, t{0, 1, 0, 1}, probes{0.5, 0.49, 1.0, 0.0};
  // A probability of exactly 0.5 goes to class 1 and 0.49 to class 0, so the decision threshold
  // includes 0.5.
  const auto iso_cal = value_of(make_estimator(CalibratedClassifierCV{.method = CalibrationMethod::Isotonic, .cv = 1})
                                    ->fit(MatrixView::row_major(s.data(), 4, 1), view_of(t), {}));
  EXPECT_EQ(value_of(iso_cal->predict(MatrixView::row_major(probes.data(), 4, 1))),
            (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
}

TEST(MiscEstimators, RbmTransformerAdapters) {
  register_misc_estimators();
  // Transformer factories take a pointer to the parameters, and null asks for the defaults.
  const auto unfitted = value_of(find_transformer("BernoulliRBM")->factory(nullptr));
  const ParamMap small = {{"n_components", std::int64_t{3}}, {"n_iter", std::int64_t{2}}};
  const auto configured = value_of(find_transformer("BernoulliRBM")->factory(&small));
  const Dataset train = Dataset::dense(misc_testing::uniform_matrix(20, 4, 3));
  const Dataset other = Dataset::dense(misc_testing::uniform_matrix(6, 4, 4));
  // A 2 x 2 matrix without entries: the three zeros are row offsets, and the index and value lists
  // are empty.
  const Dataset sparse = value_of(Dataset::sparse(SparseMatrix{2, 2, SparseOrder::RowMajor, {0, 0, 0}, {}, {}}));
  // The unfitted check comes before the check of the data kind, so dense and sparse input get the
  // same refusal.
  for (const Dataset* d : {&train, &sparse}) {
    const auto refused = unfitted->dyn_transform(*d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MlError::Kind::NotFitted);
    EXPECT_EQ(refused.error().to_string(), "transformer has not been fitted \xE2\x80\x94 call dyn_fit_transform first");
  }
  EXPECT_EQ(error_text(configured->dyn_fit_transform(sparse, std::nullopt)),
            "invalid input: expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first");

  // Fitting returns the fitted transformer beside the transformed data. One configured adapter is
  // fitted twice here, and each call must hand out its own transformer.
  auto first = value_of(configured->dyn_fit_transform(train, std::nullopt));
  auto second = value_of(configured->dyn_fit_transform(other, std::nullopt));
  EXPECT_NE(first.transformer.get(), second.transformer.get());
  // Three output columns, one for each of the n_components requested above.
  EXPECT_EQ(first.data.as_dense()->cols, 3u);
  // A fitted adapter transforms new data with its own model and never refits.
  const auto again = value_of(first.transformer->dyn_fit_transform(other, std::nullopt));
  // The result is copied within the same expression because the temporary dataset is gone when the
  // statement ends.
  const Matrix direct = Matrix::copy_of(*value_of(first.transformer->dyn_transform(other)).as_dense());
  EXPECT_EQ(Matrix::copy_of(*again.data.as_dense()), direct);
  // The transformer returned by the second fit call and a clone must both carry the first model,
  // so all three give the same matrix as the direct transform.
  EXPECT_EQ(Matrix::copy_of(*value_of(again.transformer->dyn_transform(other)).as_dense()), direct);
  EXPECT_EQ(Matrix::copy_of(*value_of(first.transformer->clone_box()->dyn_transform(other)).as_dense()), direct);

  const Dataset narrow = Dataset::dense(misc_testing::uniform_matrix(6, 2, 4));
  EXPECT_EQ(error_text(first.transformer->dyn_transform(narrow)), "dimension mismatch: expected 4 features, got 2 features");
  // The failed call on narrow data leaves the fitted model usable.
  EXPECT_TRUE(first.transformer->dyn_transform(other));
}

TEST(MiscEstimators, PlsEntriesFitWithTheirOwnDeflation) {
  register_misc_estimators();
  const auto x = misc_testing::normal_matrix(50, 4, 8);
  std::vector<double> y(50);
  // The target uses three of the four columns and has no noise, which gives both PLS variants a
  // real relation to fit.
  for (std::size_t i = 0; i < 50; ++i) y[i] = x(i, 0) - 2.0 * x(i, 2) + 0.1 * x(i, 3);
  const auto canonical = value_of(value_of(find_estimator("PLSCanonical")->factory({}))->fit(x.view(), view_of(y), {}));
  // The boxes run with default parameters, as does the direct call, so the predictions must match
  // exactly. Both PLS entries share one configuration type, so the fit function behind each name
  // is what this test pins down.
  const auto direct = value_of(fit_pls_canonical(PlsConfig{}, x.view(), view_of(y)));
  EXPECT_EQ(value_of(canonical->predict(x.view())), value_of(direct.predict(x.view())));
  const auto regression = value_of(fit_pls_regression(PlsConfig{}, x.view(), view_of(y)));
  const auto boxed = value_of(value_of(find_estimator("PLSRegression")->factory({}))->fit(x.view(), view_of(y), {}));
  EXPECT_EQ(value_of(boxed->predict(x.view())), value_of(regression.predict(x.view())));
}

}  // namespace
}  // namespace rudivir::ml
