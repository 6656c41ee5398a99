/*
 * Checks how estimator settings travel as key/value maps: read out of a struct, written back into
 * a changed copy, passed through a boxed estimator and handed to a registry factory. A value of an
 * unaccepted kind leaves the setting as it was, while a negative neighbour count is an error.
 * Limits that depend on the data, such as a count above the number of rows, surface at fit. The
 * registry test registers the estimators before it looks them up.
 */
#include "ml/neighbors/neighbor_estimators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ml/core/registry.h"

namespace rudivir::ml {
namespace {

TEST(NeighborParamsTest, GetParamsReportOneKeyEach) {
  EXPECT_EQ(get_params(KNeighborsClassifier{}), (ParamMap{{"n_neighbors", std::int64_t{5}}}));
  EXPECT_EQ(get_params(KNeighborsRegressor{.n_neighbors = 3}), (ParamMap{{"n_neighbors", std::int64_t{3}}}));
  EXPECT_EQ(get_params(RadiusNeighborsClassifier{}), (ParamMap{{"radius", 1.0}}));
  EXPECT_EQ(get_params(RadiusNeighborsRegressor{.radius = 0.25}), (ParamMap{{"radius", 0.25}}));
  // An unset threshold is still reported, as ParamNull, so the key is present in the map either
  // way.
  EXPECT_EQ(get_params(NearestCentroid{}), (ParamMap{{"shrink_threshold", ParamNull{}}}));
  EXPECT_EQ(get_params(NearestCentroid{.shrink_threshold = 0.5}), (ParamMap{{"shrink_threshold", 0.5}}));
}

TEST(NeighborParamsTest, ReadBackTakesOnlyTheAcceptedKind) {
  const KNeighborsRegressor base;
  // The count is taken from an integer value, so the double 3.0 is passed over and the default 5
  // stays.
  EXPECT_EQ(set_params(base, {{"n_neighbors", 3.0}})->n_neighbors, 5u);
  EXPECT_EQ(set_params(base, {{"n_neighbors", std::int64_t{3}}})->n_neighbors, 3u);
  EXPECT_EQ(set_params(base, {{"n_neighbors", std::int64_t{0}}})->n_neighbors, 0u);
  // Keys match by exact case, and a key that matches nothing is passed over without an error.
  EXPECT_EQ(set_params(base, {{"N_NEIGHBORS", std::int64_t{3}}})->n_neighbors, 5u);
  EXPECT_EQ(set_params(base, {{"n_neighbors", std::int64_t{-1}}}).error().to_string(),
            "invalid parameter `n_neighbors`: must be >= 0");
  EXPECT_EQ(set_params(RadiusNeighborsClassifier{}, {{"radius", std::int64_t{2}}}).radius, 1.0);
  // A negative radius is stored as given; its sign is checked later, by fit.
  EXPECT_EQ(set_params(RadiusNeighborsClassifier{}, {{"radius", -2.0}}).radius, -2.0);
  const NearestCentroid half{.shrink_threshold = 0.5};
  // ParamNull clears the threshold, unlike a string, which leaves 0.5 in place.
  EXPECT_FALSE(set_params(half, {{"shrink_threshold", ParamNull{}}}).shrink_threshold);
  EXPECT_EQ(set_params(half, {{"shrink_threshold", std::string("0.5")}}).shrink_threshold, 0.5);
  EXPECT_EQ(set_params(NearestCentroid{}, {{"shrink_threshold", 2.0}}).shrink_threshold, 2.0);
}

TEST(NeighborEstimatorTest, BoxedEstimatorsFitPredictAndReplaceParams) {
  const auto receiver = make_estimator(KNeighborsRegressor{});
  // set_params hands back a new boxed estimator; the receiver keeps its count of 5, which the
  // failing fit further down relies on.
  const auto changed = receiver->set_params({{"n_neighbors", std::int64_t{3}}});
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->get_params(), (ParamMap{{"n_neighbors", std::int64_t{3}}}));
  EXPECT_EQ(receiver->get_params(), (ParamMap{{"n_neighbors", std::int64_t{5}}}));
  EXPECT_EQ((*receiver->set_params({{"n_neighbors", 3.0}}))->get_params(), receiver->get_params());
  EXPECT_FALSE(receiver->set_params({{"n_neighbors", std::int64_t{-2}}}));

  const Matrix x(4, 1, MatrixStorage{0, 1, 2, 3});
  const std::vector<double> y{0, 10, 20, 30};
  const auto fitted = (*changed)->fit(x.view(), VectorView::of(y), {});
  ASSERT_TRUE(fitted);
  // Query 0 takes the rows 0, 1 and 2, so the answer is (0 + 10 + 20) / 3 = 10.
  EXPECT_EQ(*(*fitted)->predict(Matrix(1, 1, MatrixStorage{0}).view()), std::vector<double>{10.0});
  // The fit's own error comes back unchanged.
  const auto failed = receiver->fit(x.view(), VectorView::of(y), {});
  EXPECT_EQ(failed.error().to_string(), "invalid parameter `n_neighbors`: must be <= n_samples (4), got 5");
  EXPECT_EQ(receiver->clone_box()->get_params(), receiver->get_params());
}

TEST(NeighborEstimatorTest, RegistryEntriesInOrderWithTheirKinds) {
  register_neighbors_estimators();
  struct Case {
    const char* name;
    EstimatorKind kind;
  };
  for (const Case& c : {Case{"KNeighborsClassifier", EstimatorKind::Classifier},
                        Case{"RadiusNeighborsClassifier", EstimatorKind::Classifier},
                        Case{"RadiusNeighborsRegressor", EstimatorKind::Regressor},
                        Case{"NearestCentroid", EstimatorKind::Classifier},
                        Case{"KNeighborsRegressor", EstimatorKind::Regressor}}) {
    const EstimatorRegistration* entry = find_estimator(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_TRUE(entry->default_params().empty());
    const auto made = entry->factory({});
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->kind(), c.kind);
  }
  const auto names = registered_estimator_names();
  // Names are listed newest first, so the front five are the loop above in reverse. An estimator
  // registered after these would displace them, and the slice needs at least five names.
  const std::vector<std::string_view> newest_first(names.begin(), names.begin() + 5);
  EXPECT_EQ(newest_first, (std::vector<std::string_view>{"KNeighborsRegressor", "NearestCentroid",
                                                         "RadiusNeighborsRegressor", "RadiusNeighborsClassifier",
                                                         "KNeighborsClassifier"}));
  const auto created = find_estimator("NearestCentroid")->factory({{"shrink_threshold", 0.5}});
  EXPECT_EQ((*created)->get_params(), (ParamMap{{"shrink_threshold", 0.5}}));
  EXPECT_EQ(find_estimator("KNeighborsClassifier")->factory({{"n_neighbors", std::int64_t{-1}}}).error().to_string(),
            "invalid parameter `n_neighbors`: must be >= 0");
  const auto radius = find_estimator("RadiusNeighborsRegressor")->factory({{"radius", 0.25}});
  EXPECT_EQ((*radius)->get_params(), (ParamMap{{"radius", 0.25}}));
}

}  // namespace
}  // namespace rudivir::ml
