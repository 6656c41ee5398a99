/*
 * Exercises candidate generation, the two searches and cross_val_score with LineEstimator, which
 * predicts scale times the second column of x plus offset, so the best candidate and the fold
 * errors can be worked out by hand. The helpers build a search around a fresh estimator, fit runs
 * it, and the results or the exact error text are compared. The fits counter sits behind a
 * pointer, which lets a test see fits made on clones of the estimator it holds. Repeatable runs
 * rest on seeded or unshuffled folds and on a fixed random_state.
 */
#include "ml/selection/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <cstring>

#include "ml/core/parallel.h"
#include "ml/selection/cross_validate.h"
#include "test_estimator.h"

namespace rudivir::ml {
namespace {

using testing::line_data;
using testing::LineEstimator;

// Leaves refit and estimator_class at their defaults, so a successful search also fits the best
// candidate on all rows. The folds are unshuffled, so every search built here with the same fold
// count cuts a given data set alike.
GridSearchCV grid_search(ParamGrid grid, std::string scoring = "r2", std::size_t folds = 5) {
  GridSearchCV search;
  search.scoring = std::move(scoring);
  search.estimator = std::make_unique<LineEstimator>();
  search.cv = std::make_unique<KFold>(folds);
  search.param_grid = std::move(grid);
  return search;
}

TEST(ExpandGrid, FirstNameSlowestLastFastest) {
  // The names are written b before a on purpose: the map sorts them, so a is the slow name
  // whatever the order in the initializer.
  const ParamGrid grid{{"b", {std::int64_t{3}, std::int64_t{4}}}, {"a", {std::int64_t{1}, std::int64_t{2}}}};
  const std::vector<ParamMap> expected{{{"a", std::int64_t{1}}, {"b", std::int64_t{3}}},
                                       {{"a", std::int64_t{1}}, {"b", std::int64_t{4}}},
                                       {{"a", std::int64_t{2}}, {"b", std::int64_t{3}}},
                                       {{"a", std::int64_t{2}}, {"b", std::int64_t{4}}}};
  EXPECT_EQ(expand_grid(grid), expected);
  // No names and no values are different cases: an empty grid yields one empty candidate, the
  // estimator as configured, while one name without values makes the product zero even though a
  // has a value.
  EXPECT_EQ(expand_grid({}), std::vector<ParamMap>(1));
  EXPECT_TRUE(expand_grid({{"a", {1.0}}, {"b", {}}}).empty());
}

// Ints widen where the estimator reports a float; a key it lacks or a value it
// does not read back refuses the candidates before any fit, naming the class.
TEST(MakeSettable, WidensIntsAndRefusesWhatDoesNotReadBack) {
  // Both values start as ints. Only scale becomes 2.0, because the estimator reports it as a
  // float; need_rows is reported as an int and stays 3.
  const LineEstimator line;
  std::vector<ParamMap> widened{{{"scale", std::int64_t{2}}, {"need_rows", std::int64_t{3}}}};
  ASSERT_TRUE(make_settable(line, "Line", widened));
  EXPECT_EQ(widened.front(), (ParamMap{{"need_rows", std::int64_t{3}}, {"scale", 2.0}}));
  const struct {
    ParamMap candidate;
    std::string reason;
  } refused[] = {
      {{{"scael", 1.0}}, "cannot search scael=1.0 on Line: Line has no parameter 'scael'"},
      {{{"scale", std::string("x")}}, "cannot search scale='x' on Line: get_params() reads scale back as 1.0"},
      {{{"need_rows", 2.5}}, "cannot search need_rows=2.5 on Line: get_params() reads need_rows back as 0"},
  };
  for (const auto& c : refused) {
    // A valid candidate goes first, so the refusal has to come from checking the whole list and
    // not just its front. The error must describe the second entry.
    std::vector<ParamMap> candidates{{{"offset", 0.5}}, c.candidate};
    auto ok = make_settable(line, "Line", candidates);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().kind(), MlError::Kind::InvalidParameter);
    EXPECT_EQ(ok.error().detail(), c.reason + "; Line takes fail, need_rows, offset, scale");
  }
  // NaN reads back as NaN.
  std::vector<ParamMap> nan{{{"offset", std::nan("")}}};
  // NaN compares unequal to itself, so a plain equality test on the value read back would refuse
  // this candidate.
  EXPECT_TRUE(make_settable(line, "Line", nan));
  // The search itself refuses before anything is fitted.
  auto search = grid_search({{"scael", {1.0}}});
  // The class name only feeds the message. Without this line the text would speak of "the
  // estimator" instead of Line.
  search.estimator_class = "Line";
  const auto data = line_data(20);
  auto result = search.fit(data.x_view(), data.y_view());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "invalid parameter `scael`: cannot search scael=1.0 on Line: Line has no parameter 'scael'; Line takes "
            "fail, need_rows, offset, scale");
}

TEST(GridSearch, RanksRefitsAndReportsEveryCandidate) {
  const auto data = line_data(20);
  // The best value sits in the middle, so neither picking the first candidate nor picking the last
  // would pass.
  const auto search = grid_search({{"scale", {0.5, 2.0, 3.0}}});
  const auto result = search.fit(data.x_view(), data.y_view());
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->cv_results.size(), 3u);
  EXPECT_EQ(result->cv_results[0].params, (ParamMap{{"scale", 0.5}}));
  EXPECT_EQ(result->best_index, 1u);
  EXPECT_EQ(result->best_params, (ParamMap{{"scale", 2.0}}));
  EXPECT_EQ(result->cv_results[1].rank, 1u);
  EXPECT_EQ(result->best_score, result->cv_results[1].mean_test_score);
  ASSERT_TRUE(result->best_estimator);
  const auto predicted = result->best_estimator->predict(data.x_view());
  // The data is row-major with two columns, so index 7 is row 3, column 1 (3 * 2 + 1). The factor
  // 2.0 shows that the refitted estimator carries the winning scale and not the default of 1.0.
  EXPECT_EQ((*predicted)[3], 2.0 * data.x[7]);
  // Each candidate's mean is that of its five cross-validated scores.
  auto estimator = LineEstimator().set_params({{"scale", 3.0}});
  // The first dereference opens the expected, the second the owning pointer. KFold(5) without
  // shuffling repeats the folds the search used, which makes the scores comparable.
  const auto scores = cross_val_score(**estimator, data.x_view(), data.y_view(), KFold(5), "r2");
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->size(), 5u);
  double mean = 0;
  for (double s : *scores) mean += s / 5;
  // The mean is summed here as fifths, which may round differently from the search's own
  // calculation, hence the comparison within a few units in the last place instead of exact
  // equality.
  EXPECT_DOUBLE_EQ(result->cv_results[2].mean_test_score, mean);
}

TEST(GridSearch, EmptyGridIsOneCandidateAndEqualMeansKeepOrder) {
  const auto data = line_data(10);
  const auto single = grid_search({}).fit(data.x_view(), data.y_view());
  ASSERT_TRUE(single);
  ASSERT_EQ(single->cv_results.size(), 1u);
  EXPECT_TRUE(single->cv_results[0].params.empty());
  EXPECT_EQ(single->cv_results[0].rank, 1u);
  // need_rows does not change predictions: equal means, the first ranks first.
  const auto tied = grid_search({{"need_rows", {std::int64_t{0}, std::int64_t{-1}}}}).fit(data.x_view(), data.y_view());
  ASSERT_TRUE(tied);
  // Equal means still get distinct ranks, 1 and 2, not a shared one, so exactly one candidate has
  // rank 1.
  EXPECT_EQ(tied->cv_results[0].rank, 1u);
  EXPECT_EQ(tied->cv_results[1].rank, 2u);
  EXPECT_EQ(tied->best_index, 0u);
}

TEST(GridSearch, ErrorSurfaceAndOrder) {
  const auto data = line_data(10);
  const auto short_y = line_data(9);
  EXPECT_EQ(grid_search({}).fit(data.x_view(), short_y.y_view()).error().to_string(),
            "dimension mismatch: expected X has 10 samples, got y has 9 samples");
  // Scorer names are case-sensitive: "r2" is known, "R2" is not.
  EXPECT_EQ(grid_search({}, "R2").fit(data.x_view(), data.y_view()).error().to_string(),
            "invalid input: unknown scorer: 'R2'");
  // A name without values leaves no candidate at all, which is an error, unlike the empty grid
  // used above, which still gives one candidate to score.
  EXPECT_EQ(grid_search({{"scale", {}}}).fit(data.x_view(), data.y_view()).error().to_string(),
            "invalid input: param_grid is empty");
  EXPECT_EQ(grid_search({}, "r2", 11).fit(data.x_view(), data.y_view()).error().to_string(),
            "invalid input: n_splits (11) > n_samples (10)");
  EXPECT_EQ(grid_search({{"bad", {1.0}}}).fit(data.x_view(), data.y_view()).error().to_string(),
            "invalid parameter `bad`: refused");
}

TEST(GridSearch, FirstFailingCandidateAndFoldByPosition) {
  const auto data = line_data(10);
  // Candidates 1 and 2 fail; candidate 1's error is reported, and nothing is
  // refitted: every candidate ran on its five folds, as tasks of their own.
  auto search = grid_search({{"fail", {std::int64_t{0}, std::int64_t{2}, std::int64_t{3}}}});
  // The search keeps ownership; the raw pointer stays valid because search outlives its use. It is
  // taken to read the fit counter after the run.
  auto* estimator = static_cast<LineEstimator*>(search.estimator.get());
  const auto failed = search.fit(data.x_view(), data.y_view());
  EXPECT_EQ(failed.error().to_string(), "invalid input: fail 2");
  // Failing fits count as well. A search that stopped at the first failure could show fewer than
  // 15, and a refit would make it 16.
  EXPECT_EQ(estimator->fits->load(), 3 * 5);
  // Folds 0 and 1 lack rows 0 and 2 of the first four: fold 0's error wins.
  const auto folds = grid_search({{"need_rows", {std::int64_t{4}}}}).fit(data.x_view(), data.y_view());
  EXPECT_EQ(folds.error().to_string(), "invalid input: training lacks row 0");
  // Plain cross-validation must choose the same fold's error as the search does. With ten rows in
  // five folds, fold 0 tests rows 0 and 1, so its training part is the one without row 0.
  EXPECT_EQ(cross_val_score(*LineEstimator().set_params({{"need_rows", std::int64_t{4}}}).value(), data.x_view(),
                            data.y_view(), KFold(5), "r2")
                .error()
                .to_string(),
            "invalid input: training lacks row 0");
}

TEST(CrossValScore, AnyLayoutOfXGivesTheSameScores) {
  const auto data = line_data(40);
  const std::size_t n = data.rows;
  // The same matrix column-major, and stored upside down (rows walked backwards).
  std::vector<double> by_column(n * 2);
  std::vector<double> reversed(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      by_column[c * n + i] = data.x[i * 2 + c];
      reversed[(n - 1 - i) * 2 + c] = data.x[i * 2 + c];
    }
  }
  // Fields are data, rows, columns, row stride and column stride, counted in elements.
  // Column-major storage steps 1 per row and n per column. The reversed copy starts at its last
  // stored row and steps back by 2: with 40 rows, row 0 is at element 78 and row 1 at 76.
  const MatrixView views[] = {
      MatrixView{by_column.data(), n, 2, 1, static_cast<std::ptrdiff_t>(n)},
      MatrixView{reversed.data() + (n - 1) * 2, n, 2, -2, 1},
  };
  const KFold folds(4, true, 5);
  const auto expected = cross_val_score(LineEstimator(), data.x_view(), data.y_view(), folds, "r2");
  ASSERT_TRUE(expected);
  auto search = grid_search({{"scale", {1.5, 2.0, 2.5}}});
  const auto expected_search = search.fit(data.x_view(), data.y_view());
  ASSERT_TRUE(expected_search);
  for (const MatrixView& view : views) {
    // Exact equality is intended: the layout may change how elements are reached but not the
    // arithmetic or its order. The fixed seed of the folds keeps the splits equal between the
    // calls.
    EXPECT_EQ(*cross_val_score(LineEstimator(), view, data.y_view(), folds, "r2"), *expected);
    const auto searched = search.fit(view, data.y_view());
    ASSERT_TRUE(searched);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(searched->cv_results[i].mean_test_score, expected_search->cv_results[i].mean_test_score);
    }
  }
}

TEST(CrossValScore, ChecksComeBeforeAnyFit) {
  const auto data = line_data(10);
  const LineEstimator estimator;
  EXPECT_EQ(cross_val_score(estimator, data.x_view(), data.y_view(), KFold(5), "R2").error().to_string(),
            "invalid input: unknown scorer: 'R2'");
  EXPECT_EQ(cross_val_score(estimator, data.x_view(), data.y_view(), KFold(11), "r2").error().to_string(),
            "invalid input: n_splits (11) > n_samples (10)");
  const auto none = line_data(0);
  EXPECT_EQ(cross_val_score(estimator, none.x_view(), none.y_view(), KFold(2), "r2").error().to_string(),
            "invalid input: X has 0 samples");
  // Still zero after three refused calls, so the scorer name, the fold count and the empty input
  // are all checked before work starts. The count has to be read before the successful call below,
  // which does fit.
  EXPECT_EQ(estimator.fits->load(), 0);
  // Ten samples in five folds: five scores, each of a two-row test part.
  const auto scores = cross_val_score(estimator, data.x_view(), data.y_view(), KFold(5, true, 0), "accuracy");
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->size(), 5u);
  for (double s : *scores) EXPECT_TRUE(s == 0.0 || s == 0.5 || s == 1.0);
}

TEST(GridSearch, ErrorScorersAreNegated) {
  const auto data = line_data(20);
  const auto result = grid_search({{"scale", {1.0, 2.0}}}, "neg_mean_squared_error").fit(data.x_view(), data.y_view());
  ASSERT_TRUE(result);
  // A higher score is better for every scorer, so errors are negated and 0 is the best possible
  // value. Ranking then needs no special case, and scale 2.0, with the smaller error, wins at
  // index 1.
  for (const auto& c : result->cv_results) EXPECT_LE(c.mean_test_score, 0.0);
  EXPECT_EQ(result->best_index, 1u);
  const auto mae = cross_val_score(LineEstimator(), data.x_view(), data.y_view(), KFold(5), "neg_mean_absolute_error");
  for (double s : *mae) EXPECT_LE(s, 0.0);
}

TEST(SearchStatistics, PopulationStandardDeviation) {
  // Fold scores 1, 2, 3 (offsets chosen per fold are not possible with one
  // estimator, so the running update is checked through a grid of one and a
  // splitter whose test folds give those accuracies).
  struct ThreeFolds final : CrossValidator {
    std::size_t n_splits() const override { return 3; }
    std::expected<Folds, MlError> split(std::size_t, std::span<const double>) const override {
      // Each entry is a training list followed by a test list. The arguments are ignored, so the
      // data passed in must have at least six rows for these indices to be valid.
      return Folds{{{0, 1, 2}, {3}}, {{0, 1, 2}, {4}}, {{0, 1, 2}, {5}}};
    }
    std::unique_ptr<CrossValidator> clone_box() const override { return std::make_unique<ThreeFolds>(); }
  };
  // Predictions are x[:,1] + 0; with y = x[:,1] + {1, 2, 3} the absolute errors are 1, 2, 3.
  std::vector<double> x{0, 0, 1, 0, 2, 0, 3, 10, 4, 20, 5, 30};
  // Rows 3, 4 and 5 hold 10, 20 and 30 in column 1. With the default scale and offset these are
  // the predictions, and each one-row test fold yields a single error of 1, 2 or 3.
  std::vector<double> y{0, 0, 0, 11, 22, 33};
  GridSearchCV search;
  search.scoring = "neg_mean_absolute_error";
  search.estimator = std::make_unique<LineEstimator>();
  search.cv = std::make_unique<ThreeFolds>();
  const auto result = search.fit(MatrixView::row_major(x.data(), 6, 2), VectorView::of(y));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->cv_results[0].mean_test_score, -2.0);
  // The negated scores are -1, -2 and -3 with mean -2. The squared deviations 1, 0 and 1 are
  // divided by the number of folds: sqrt(2 / 3) = 0.8165. Dividing by one less would give 1.
  EXPECT_EQ(result->cv_results[0].std_test_score, 0.816496580927726);
}

TEST(Distributions, DrawsAndChecks) {
  ChaChaRng rng = seeded_rng(3, kSplitterRounds);
  for (int i = 0; i < 200; ++i) {
    const double u = std::get<double>(*ParamDistribution{Uniform{2.0, 5.0}}.sample(rng));
    EXPECT_GE(u, 2.0);
    // The upper bound is exclusive for Uniform, while LogUniform is allowed to reach its high end
    // and IntUniform includes both ends.
    EXPECT_LT(u, 5.0);
    const double l = std::get<double>(*ParamDistribution{LogUniform{1e-3, 1e3}}.sample(rng));
    EXPECT_GE(l, 1e-3);
    EXPECT_LE(l, 1e3);
    const std::int64_t k = std::get<std::int64_t>(*ParamDistribution{IntUniform{-2, 2}}.sample(rng));
    EXPECT_GE(k, -2);
    EXPECT_LE(k, 2);
  }
  // Equal bounds are legal for integers because both ends are included, leaving one value. The
  // same bounds are refused for Uniform below.
  EXPECT_EQ(std::get<std::int64_t>(*ParamDistribution{IntUniform{7, 7}}.sample(rng)), 7);
  // This range holds 2^64 values, one more than a 64-bit count can represent.
  const std::int64_t wide =
      std::get<std::int64_t>(*ParamDistribution{IntUniform{INT64_MIN, INT64_MAX}}.sample(rng));
  (void)wide;  // any value: the point is that the span does not overflow
  const struct {
    ParamDistribution d;
    const char* text;
  } refusals[] = {
      {{Uniform{1, 1}}, "invalid parameter `Uniform`: low must be < high"},
      {{LogUniform{0, 1}}, "invalid parameter `LogUniform`: low and high must be positive"},
      {{LogUniform{2, 1}}, "invalid parameter `LogUniform`: low must be < high"},
      {{IntUniform{2, 1}}, "invalid parameter `IntUniform`: low must be <= high"},
      {{Categorical{}}, "invalid parameter `Categorical`: choices must not be empty"},
  };
  for (const auto& r : refusals) {
    // Two generators with the same seed act as twins: only a takes part in the refused draw, so
    // their next outputs agree only if that draw left a where it was.
    ChaChaRng a = seeded_rng(9, kSplitterRounds);
    ChaChaRng b = seeded_rng(9, kSplitterRounds);
    EXPECT_EQ(r.d.sample(a).error().to_string(), r.text);
    // A refused draw consumes nothing.
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
}

// Scoring stays at the default r2 and refit stays on. Passing no seed would make each candidates()
// call draw afresh, so tests that compare runs must give one.
RandomizedSearchCV random_search(SearchSpace space, std::size_t n_iter, std::optional<std::uint64_t> seed) {
  RandomizedSearchCV search;
  search.random_state = seed;
  search.estimator = std::make_unique<LineEstimator>();
  search.cv = std::make_unique<KFold>(3);
  search.space = std::move(space);
  search.n_iter = n_iter;
  return search;
}

TEST(RandomizedSearch, SeededCandidatesRepeat) {
  const auto data = line_data(12);
  // The empty list is deliberate: a grid search would be left without candidates, while the random
  // search drops the name and draws from the other two.
  const ParamGrid lists{{"offset", {0.0, 0.5, 1.0}}, {"scale", {1.0, 2.0, 3.0, 4.0}}, {"unused", {}}};
  const auto a = random_search(lists, 6, 11).fit(data.x_view(), data.y_view());
  const auto b = random_search(lists, 6, 11).fit(data.x_view(), data.y_view());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->cv_results.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(a->cv_results[i].params, b->cv_results[i].params);
    EXPECT_EQ(a->cv_results[i].params.size(), 2u);  // the empty list is skipped
  }
  EXPECT_EQ(random_search(lists, 0, 11).fit(data.x_view(), data.y_view()).error().to_string(),
            "invalid input: param_distributions produced no samples");
  // The first distribution is valid and the second is not, so the error has to come through from a
  // later name and end the whole search.
  std::vector<std::pair<std::string, ParamDistribution>> dists{{"scale", {Uniform{1, 3}}}, {"offset", {Uniform{1, 1}}}};
  EXPECT_EQ(random_search(dists, 2, 1).fit(data.x_view(), data.y_view()).error().to_string(),
            "invalid parameter `Uniform`: low must be < high");
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

// Bits of every result, compared across thread counts.
std::vector<std::uint64_t> bits_of(const SearchResult& r) {
  std::vector<std::uint64_t> out;
  for (const auto& c : r.cv_results) {
    // Comparing bits is stricter than comparing doubles: it tells 0.0 from -0.0, and it lets
    // identical NaNs count as equal.
    out.push_back(std::bit_cast<std::uint64_t>(c.mean_test_score));
    out.push_back(std::bit_cast<std::uint64_t>(c.std_test_score));
    out.push_back(c.rank);
  }
  out.push_back(r.best_index);
  return out;
}

TEST(SearchThreads, IdenticalBitsWithOneTwoEightThreads) {
  const auto data = line_data(60);
  std::vector<std::vector<std::uint64_t>> grid_runs;
  std::vector<std::vector<std::uint64_t>> random_runs;
  std::vector<std::vector<double>> cv_runs;
  std::vector<std::string> failures;
  // Each pass appends one entry to every list, so index 0 holds the one-thread run that the two-
  // and eight-thread runs are compared with.
  for (std::size_t threads : {1, 2, 8}) {
    parallel::run_with_threads(threads, [&] {
      GridSearchCV grid;
      grid.estimator = std::make_unique<LineEstimator>();
      // The seed is essential: shuffled folds without one would differ between passes, and the
      // scores would change for reasons unrelated to threads.
      grid.cv = std::make_unique<KFold>(6, true, 17);
      grid.param_grid = {{"offset", {-0.1, 0.0, 0.1}}, {"scale", {1.5, 1.9, 2.0, 2.1, 2.5}}};
      grid_runs.push_back(bits_of(*grid.fit(data.x_view(), data.y_view())));
      RandomizedSearchCV random;
      random.random_state = 99;
      random.estimator = std::make_unique<LineEstimator>();
      random.cv = std::make_unique<KFold>(4, true, 3);
      random.space = std::vector<std::pair<std::string, ParamDistribution>>{
          {"scale", {Uniform{1.0, 3.0}}}, {"offset", {LogUniform{1e-3, 1.0}}}};
      random.n_iter = 16;
      random_runs.push_back(bits_of(*random.fit(data.x_view(), data.y_view())));
      cv_runs.push_back(*cross_val_score(LineEstimator(), data.x_view(), data.y_view(), KFold(10, true, 0), "r2"));
      // Several candidates fail; the first by position is reported every time.
      grid.param_grid = {{"fail", {std::int64_t{0}, std::int64_t{0}, std::int64_t{5}, std::int64_t{6}, std::int64_t{7}}}};
      // Candidates 2, 3 and 4 fail, and with several threads a later one may finish first. The
      // reported text must still be that of candidate 2, "fail 5".
      failures.push_back(grid.fit(data.x_view(), data.y_view()).error().to_string());
    });
  }
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(grid_runs[i], grid_runs[0]);
    EXPECT_EQ(random_runs[i], random_runs[0]);
    EXPECT_EQ(cv_runs[i], cv_runs[0]);
    EXPECT_EQ(failures[i], "invalid input: fail 5");
  }
}

TEST(SearchThreads, SerialOnlyEstimatorsRunOnTheCaller) {
  const auto data = line_data(12);
  LineEstimator serial;
  serial.serial = true;
  const auto scores = cross_val_score(serial, data.x_view(), data.y_view(), KFold(3), "r2");
  ASSERT_TRUE(scores);
  // One fit per fold and nothing more: cross_val_score does not refit on all the data.
  EXPECT_EQ(serial.fits->load(), 3);
  EXPECT_EQ(serial.away->load(), 0);
  GridSearchCV grid;
  // The search gets a copy, yet the check below reads the counter through serial, so it relies on
  // copies sharing the same counter.
  grid.estimator = std::make_unique<LineEstimator>(serial);
  grid.cv = std::make_unique<KFold>(3);
  grid.param_grid = {{"scale", {1.0, 2.0, 3.0, 4.0}}};
  ASSERT_TRUE(grid.fit(data.x_view(), data.y_view()));
  EXPECT_EQ(serial.away->load(), 0);
  const auto pooled = cross_val_score(LineEstimator(), data.x_view(), data.y_view(), KFold(3), "r2");
  // Running on the caller or on the pool must not change a single score, so the vectors are
  // compared exactly.
  EXPECT_EQ(*scores, *pooled);
}

}  // namespace
}  // namespace rudivir::ml
