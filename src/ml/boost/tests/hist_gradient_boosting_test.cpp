/*
 * Tests the histogram gradient boosting regressor and classifier, along with the GOSS sampling and
 * tree growing routines beneath them. Most tests build synthetic data, fit a configuration and
 * then check predictions, error messages or the fitted trees. Exactness is the main theme: many
 * comparisons are of equal doubles or equal hashes, so the order of additions counts as part of
 * the behaviour under test. The thread tests repeat one fit inside parallel::run_with_threads at
 * several counts and expect the same result. The pinned hashes also depend on the order of random
 * draws in the data builders, so reordering those draws changes the expected constants.
 */
#include "ml/boost/hist_gradient_boosting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <vector>

#include "ml/boost/internal/hist_grow.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds in index order and divides once at the end. DegenerateFits compares the result with a
// prediction by exact equality, so a different summation order here could break that test through
// rounding alone. An empty vector gives 0/0, which is NaN.
double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s / static_cast<double>(v.size());
}

TEST(HistGradientBoosting, DegenerateFits) {
  const test::Data d = test::smooth_data(100);
  HistGradientBoostingRegressor config;
  config.max_iter = 0;
  // With no iterations there are no trees to add, so the prediction for each row is the base
  // score, which has to equal the target mean to the last bit.
  for (const double v : test::value_of(config.fit(d.view(), d.target())->predict(d.view()))) EXPECT_EQ(v, mean(d.y));
  config.max_iter = 5;
  const std::vector<double> twos(100, 2.0);
  // A constant target leaves no residual to reduce, so each tree must stay a single root leaf and
  // the predictions must remain exactly 2.0 after five iterations.
  const auto flat = config.fit(d.view(), VectorView::of(twos));
  for (const auto& tree : flat->trees) EXPECT_EQ(tree.nodes.size(), 1u);
  for (const double v : test::value_of(flat->predict(d.view()))) EXPECT_EQ(v, 2.0);
  // Zero rows but three columns: the width still matches the fitted features, so predict must
  // succeed with an empty result instead of reporting a dimension mismatch.
  const Matrix empty(0, 3);
  EXPECT_TRUE(flat->predict(empty.view())->empty());
}

TEST(HistGradientBoosting, FitsAndPredictsTheTrainingScores) {
  const test::Data d = test::smooth_data(2000);
  const auto model = HistGradientBoostingRegressor{}.fit(d.view(), d.target());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->trees.size(), 100u);
  const auto p = *model->predict(d.view());
  double err = 0.0;
  double base = 0.0;
  const double m = mean(d.y);
  for (std::size_t i = 0; i < p.size(); ++i) {
    err += (p[i] - d.y[i]) * (p[i] - d.y[i]);
    base += (m - d.y[i]) * (m - d.y[i]);
  }
  // The model's squared error on its own training rows must be under 1% of the error of always
  // predicting the mean, which is a training R² above 0.99.
  EXPECT_LT(err, 0.01 * base);
}

TEST(HistGradientBoosting, MissingValuesFollowTheTrainingBins) {
  // Column 0 had NaN at fit (they go with the largest values), column 1 had none.
  Matrix x(200, 2);
  std::vector<double> y(200);
  for (std::size_t i = 0; i < 200; ++i) {
    // Column 0 cycles through NaN, 1, 2, ... 9, giving 20 rows of each over the 200.
    x(i, 0) = i % 10 == 0 ? kNaN : static_cast<double>(i % 10);
    x(i, 1) = static_cast<double>(i % 7);
    // Targets are 5.0 for NaN and for 7, 8 and 9, so a single cut between 6 and 7 separates them
    // provided NaN is placed on the upper side. Column 1 has period 7 and takes no part in the
    // target.
    y[i] = (i % 10 == 0 || i % 10 > 6) ? 5.0 : 0.0;
  }
  HistGradientBoostingRegressor config;
  config.min_samples_leaf = 5;
  const auto model = config.fit(x.view(), VectorView::of(y));
  const Matrix q(2, 2, {kNaN, 3.0, 1.0, kNaN});
  const auto p = *model->predict(q.view());
  const Matrix same(2, 2, {9.0, 3.0, 1.0, 0.0});
  EXPECT_EQ(p, *model->predict(same.view()));
  // The NaN row belongs to the group whose target is 5.0, which shows that the prediction is right
  // as well as equal to its finite twin.
  EXPECT_NEAR(p[0], 5.0, 0.01);
}

TEST(HistGradientBoosting, PredictionsFollowTheBinsOfEveryValue) {
  // Column 0 had NaN at fit, column 1 did not; the queries hit the thresholds
  // themselves, the gaps between them, the infinities and NaN in both.
  const std::size_t n = 3000;
  Matrix x(n, 3);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    x(i, 0) = i % 13 == 0 ? kNaN : std::fmod(k * 0.618, 1.0);
    // Gives only the nine levels 0 to 8, so this column has heavy ties and far fewer distinct
    // values than the other two.
    x(i, 1) = std::floor(std::fmod(k * 0.377, 1.0) * 9.0);
    x(i, 2) = std::fmod(k * 0.4142, 1.0) - 0.5;
    y[i] = (std::isnan(x(i, 0)) ? 3.0 : x(i, 0)) + 0.2 * x(i, 1) + std::sin(6.0 * x(i, 2));
  }
  HistGradientBoostingRegressor config;
  config.max_iter = 30;
  config.min_samples_leaf = 5;
  const auto model = config.fit(x.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  std::vector<double> queries;
  const double specials[] = {kNaN, kInf, -kInf, -0.0};
  for (std::size_t f = 0; f < 3; ++f) {
    const auto& t = model->bin_infos[f].thresholds;
    for (std::size_t k = 0; k < t.size(); k += 3) {
      // nextafter yields the closest doubles on each side of the threshold, so an inclusive
      // comparison swapped for a strict one, or a threshold rounded to lower precision, changes
      // the bin of at least one of the three.
      for (const double v : {t[k], std::nextafter(t[k], kInf), std::nextafter(t[k], -kInf)}) {
        // Taken before the pushes below, so it is the index of the row about to be appended.
        const std::size_t row = queries.size() / 3;
        // Column f gets the probe value and the other columns rotate through the four specials. In
        // row 5 with f = 1, column 0 gets specials[5 % 4], which is +inf, and column 2 gets
        // specials[7 % 4], which is -0.0.
        for (std::size_t j = 0; j < 3; ++j) queries.push_back(j == f ? v : specials[(row + j) % 4]);
      }
    }
  }
  const Matrix q(queries.size() / 3, 3, MatrixStorage(queries.begin(), queries.end()));
  const auto p = model->predict(q.view());
  ASSERT_TRUE(p);
  for (std::size_t i = 0; i < q.rows; ++i) {
    // Recomputes the prediction from the bins: start at the base score, then add learning_rate
    // times the leaf value, tree by tree in list order. The check is for exact equality, so
    // predict must do the same additions in the same order; summing the trees first and scaling
    // afterwards could differ in the last bit.
    double expected = model->base_score;
    for (const HistTree& tree : model->trees)
      expected += model->learning_rate * tree.leaf_value([&](std::size_t f) { return model->bin_infos[f].bin_of(q(i, f)); });
    ASSERT_EQ((*p)[i], expected) << "row " << i;
  }
  // The training rows reproduce the training scores' path: the same values again.
  const auto again = model->predict(x.view());
  for (std::size_t i = 0; i < n; ++i) {
    double expected = model->base_score;
    for (const HistTree& tree : model->trees)
      expected += model->learning_rate * tree.leaf_value([&](std::size_t f) { return model->bin_infos[f].bin_of(x(i, f)); });
    ASSERT_EQ((*again)[i], expected) << "training row " << i;
  }
  // The layout fit made predicts what laying the trees out afresh does.
  HistGradientBoostingRegressorModel bare = *model;
  // Drops the prepared layout from the copy. The copy must still compare equal to the model, so
  // equality may not depend on whether the layout is present, and it must predict the same values
  // without it.
  bare.flat.reset();
  EXPECT_EQ(bare, *model);
  EXPECT_EQ(*bare.predict(q.view()), *p);
}

TEST(HistGradientBoosting, ParameterErrors) {
  const test::Data d = test::smooth_data(10);
  // Each case has one rate error to report, and the message is compared whole, including how the
  // number is printed. In the first case 0.7 and 0.4 are each within [0, 1], so only the check on
  // their sum can reject them.
  struct Case {
    const char* name;
    double top;
    double other;
    std::string message;
  };
  const Case cases[] = {
      {"sum", 0.7, 0.4, "invalid parameter `top_rate + other_rate`: must be <= 1.0, got 1.1"},
      {"negative top", -0.1, 0.1, "invalid parameter `top_rate`: must be in [0, 1], got -0.1"},
      {"NaN top", kNaN, 0.1, "invalid parameter `top_rate`: must be in [0, 1], got NaN"},
      {"large other", 0.2, 1.5, "invalid parameter `other_rate`: must be in [0, 1], got 1.5"},
      {"NaN other", 0.2, kNaN, "invalid parameter `other_rate`: must be in [0, 1], got NaN"},
  };
  for (const Case& c : cases) {
    HistGradientBoostingRegressor config;
    config.sampling = Goss{c.top, c.other};
    EXPECT_EQ(config.fit(d.view(), d.target()).error().to_string(), c.message) << c.name;
  }
  HistGradientBoostingRegressor constrained;
  // Two entries for three features: the list needs one entry per column, and fit reports the
  // mismatch instead of padding the list.
  constrained.monotone_constraints = std::vector<std::uint8_t>{1, 1};
  EXPECT_EQ(constrained.fit(d.view(), d.target()).error().to_string(),
            "invalid parameter `monotone_constraints`: length 2 does not match n_features 3");
  HistGradientBoostingRegressor nan_rate;
  nan_rate.learning_rate = kNaN;
  EXPECT_EQ(nan_rate.fit(d.view(), d.target()).error().to_string(),
            "invalid parameter `learning_rate`: must not be NaN");
  const auto model = HistGradientBoostingRegressor{}.fit(d.view(), d.target());
  // Four columns against a model fitted on three, so the width error comes from predict and not
  // from fit.
  const Matrix wide(1, 4, 0.0);
  EXPECT_EQ(model->predict(wide.view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 features");
}

TEST(Goss, SampleListsAndAmplification) {
  // `top` and `drawn` are the expected counts out of 100 samples, and `factor` is the weight put
  // on the drawn ones, (1 - top_rate) / other_rate. For {0.2, 0.1} that is 0.8 / 0.1 = 8. Where
  // `drawn` is 0 the factor is never read, because all list positions fall below `top`.
  struct Case {
    const char* name;
    Goss goss;
    std::size_t top;
    std::size_t drawn;
    double factor;
  };
  const Case cases[] = {
      {"factor 8", {0.2, 0.1}, 20, 10, 8.0},
      {"top only", {1.0, 0.0}, 100, 0, 1.0},
      {"no other rate", {0.3, 0.0}, 30, 0, 1.0},
      {"all drawn", {0.0, 1.0}, 0, 100, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<double> g(100);
    // 37 shares no factor with 100, so i * 37 % 100 visits each of 0 to 99 once and the gradients
    // are a shuffled -49.5 to 49.5. For i = 3 that is 11 - 49.5 = -38.5. No gradient is zero, and
    // each magnitude occurs twice, once per sign, which is why the order checks below allow ties.
    for (std::size_t i = 0; i < 100; ++i) g[i] = static_cast<double>((i * 37) % 100) - 49.5;
    // goss_samples scales g and h in place, so the untouched gradients are kept for comparison.
    // Because h starts at 1.0, afterwards it holds the applied factor itself.
    const std::vector<double> g0 = g;
    std::vector<double> h(100, 1.0);
    ChaChaRng rng = seeded_rng(3);
    const auto list = boost_internal::goss_samples(c.goss, g, h, rng);
    ASSERT_EQ(list.size(), c.top + c.drawn) << c.name;
    // A set drops duplicates, so equal sizes prove that no sample is listed twice, neither within
    // one part nor in both the top and the drawn part.
    EXPECT_EQ(std::set<std::size_t>(list.begin(), list.end()).size(), list.size()) << c.name;
    for (std::size_t l = 0; l < list.size(); ++l) {
      const std::size_t s = list[l];
      // The list is laid out with the top samples first and the drawn ones after them, so the
      // position alone decides the expected weight.
      const double f = l < c.top ? 1.0 : c.factor;
      EXPECT_EQ(g[s], g0[s] * f) << c.name;
      EXPECT_EQ(h[s], f) << c.name;
      // Only the top part has to be ordered by falling magnitude; nothing is required of the order
      // of the drawn samples.
      if (l > 0 && l < c.top) {
        EXPECT_GE(std::fabs(g0[list[l - 1]]), std::fabs(g0[s])) << c.name;
      }
    }
    // The top samples have the largest magnitudes.
    if (c.top > 0 && c.top < 100) {
      std::set<std::size_t> top(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(c.top));
      for (std::size_t i = 0; i < 100; ++i)
        if (!top.count(i)) {
          // The last top sample is the smallest one kept, so no other sample, drawn or dropped,
          // may exceed it in magnitude.
          EXPECT_LE(std::fabs(g0[i]), std::fabs(g0[list[c.top - 1]])) << c.name;
        }
    }
  }
}

TEST(HistGradientBoosting, GossFitsRepeatWithASeed) {
  const test::Data d = test::smooth_data(500);
  HistGradientBoostingRegressor config;
  config.max_iter = 10;
  config.sampling = Goss{0.2, 0.1};
  config.random_state = 5;
  const auto a = config.fit(d.view(), d.target());
  EXPECT_EQ(*a, *config.fit(d.view(), d.target()));
  // A new seed draws different low-gradient rows in the ten iterations, so the models must differ.
  // This shows that random_state really reaches the sampler.
  config.random_state = 6;
  EXPECT_NE(*a, *config.fit(d.view(), d.target()));
}

// `width` normal columns, at least 4; y mixes the first four.
test::Data wide_data(std::size_t n, std::size_t width, std::uint64_t seed) {
  ChaChaRng rng = ChaChaRng::from_seed(seed, 12);
  test::Data d{Matrix(n, width), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // All columns of a row are drawn before its noise term, so the data depends on the width as
    // well as on the seed.
    for (std::size_t j = 0; j < width; ++j) d.x(i, j) = standard_normal(rng);
    d.y[i] = 2.0 * d.x(i, 0) + std::sin(3.0 * d.x(i, 1)) + d.x(i, 2) * d.x(i, 3) + 0.1 * standard_normal(rng);
  }
  return d;
}

TEST(HistGradientBoosting, LeavesOfATreeOnAllRowsListTheirRowsAscending) {
  // The fits move their scores block by block of rows and find each leaf's rows of
  // a block by bisection, so a tree grown on 0..n-1 must hand back every row once,
  // each leaf's in ascending order, on any thread count: long nodes whose
  // partitions go in many pieces, and deep trees of hundreds of small leaves.
  struct Case {
    const char* name;
    test::Data data;
    HistTreeSettings settings;
  };
  const Case cases[] = {
      {"long, depth 6", wide_data(200000, 6, 11), {6, 20, 0.0, {}}},
      {"deep, tiny leaves", wide_data(5000, 8, 12), {12, 1, 0.0, {}}},
      {"short", wide_data(300, 4, 13), {4, 5, 0.0, {}}},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.data.x.rows;
    const BinnedMatrix binned = bin_features(c.data.x.view(), 255, false);
    std::vector<double> g(n);
    // The gradient of squared error at a score of zero is score - y = -y, and its hessian is the
    // constant 1.0 used below.
    for (std::size_t i = 0; i < n; ++i) g[i] = -c.data.y[i];
    const std::vector<double> h(n, 1.0);
    std::vector<std::size_t> rows(n);
    // The ascending identity list 0..n-1 is the starting state that the leaf order promise depends
    // on.
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    for (const std::size_t threads : {1u, 8u, 15u}) {
      // The tree, workspace and leaf lists are declared outside the lambda so that they outlive
      // the parallel run and can be read below. Each thread count starts from fresh ones, so
      // nothing carries over from the previous run.
      HistTree tree;
      boost_internal::HistGrowWorkspace workspace;
      std::vector<boost_internal::HistLeafRows> leaves;
      parallel::run_with_threads(threads, [&] {
        boost_internal::grow_hist_tree(binned, g, h, rows, c.settings, 0, tree, nullptr, workspace, &leaves);
      });
      // A tree with one leaf would hand back the rows unchanged and prove nothing about
      // partitioning.
      ASSERT_GT(leaves.size(), 1u) << c.name;
      std::vector<int> seen(n, 0);
      for (const boost_internal::HistLeafRows& leaf : leaves) {
        for (std::size_t q = 0; q < leaf.count; ++q) {
          // Must stop the test before the next line, which uses the row as an index into `seen`.
          ASSERT_LT(leaf.row(q), n) << c.name;
          ++seen[leaf.row(q)];
          if (q > 0) {
            ASSERT_LT(leaf.row(q - 1), leaf.row(q)) << c.name << ", " << threads << " threads";
          }
        }
      }
      // All n counters have to be exactly 1: a lost row would leave a 0 and a row in two leaves a
      // 2, and both lower this count.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n))
          << c.name << ", " << threads << " threads";
    }
  }
}

TEST(HistGradientBoosting, SameBitsOnAnyThreadCount) {
  // Sizes on both sides of the work a step needs before it goes to the pool: the
  // smallest fits run every step on the caller, the wide mid-sized ones search
  // their deeper levels in parallel, the long ones build their histograms there.
  struct Case {
    const char* name;
    test::Data data;
    std::uint64_t iterations;
    Sampling sampling;
    int classes;  // 0: the regressor
  };
  // Takes the data by value and turns its continuous target into labels. With two classes the cut
  // is at 0; with three, values above 1 become 2, those above -1 become 1 and the rest 0. So 0.4
  // maps to 1 either way, and -1.0 itself maps to 0.
  const auto labelled = [](test::Data d, int classes) {
    for (double& v : d.y) v = classes == 2 ? (v > 0.0 ? 1.0 : 0.0) : (v > 1.0 ? 2.0 : (v > -1.0 ? 1.0 : 0.0));
    return d;
  };
  const Case cases[] = {
      {"long, narrow, GOSS", test::smooth_data(30000), 8, Goss{0.3, 0.2}, 0},
      {"long, narrow, three classes", test::class_data(30000, 3), 4, NoSampling{}, 3},
      // Roots over every row filled with their cell counts known: beside the pass
      // that moves the scores (the regressor, two classes) and in place (three
      // classes, above).
      {"long, narrow", test::smooth_data(30000), 4, NoSampling{}, 0},
      {"long, narrow, two classes", test::class_data(30000, 2), 4, NoSampling{}, 2},
      {"small, wide", wide_data(1000, 20, 1), 6, NoSampling{}, 0},
      {"mid-sized, wide", wide_data(3000, 20, 2), 6, NoSampling{}, 0},
      {"mid-sized, wide, GOSS", wide_data(3000, 20, 3), 6, Goss{0.2, 0.1}, 0},
      {"small, wide, two classes", labelled(wide_data(1000, 20, 4), 2), 6, NoSampling{}, 2},
      {"mid-sized, wide, three classes", labelled(wide_data(3000, 20, 5), 3), 3, NoSampling{}, 3},
      {"long, wide", wide_data(20000, 20, 6), 3, NoSampling{}, 0},
  };
  for (const Case& c : cases) {
    // The fitted model's predictions (probabilities for a classifier), every bit.
    const auto fitted = [&] {
      if (c.classes == 0) {
        HistGradientBoostingRegressor r;
        r.max_iter = c.iterations;
        r.sampling = c.sampling;
        r.random_state = 9;
        return *r.fit(c.data.view(), c.data.target())->predict(c.data.view());
      }
      // The classifier branch sets only the iteration count, so the `sampling` of a case has an
      // effect only when `classes` is 0.
      HistGradientBoostingClassifier k;
      k.max_iter = c.iterations;
      const Matrix p = test::value_of(k.fit(c.data.view(), c.data.target())->predict_proba(c.data.view()));
      return std::vector<double>(p.data.begin(), p.data.end());
    };
    std::vector<double> one;
    // The single-threaded fit is the reference that the other thread counts are compared with.
    // Both fitting and predicting run inside the parallel scope, so a difference in either one
    // shows.
    parallel::run_with_threads(1, [&] { one = fitted(); });
    for (const std::size_t threads : {2u, 8u, 15u}) {
      std::vector<double> many;
      parallel::run_with_threads(threads, [&] { many = fitted(); });
      EXPECT_EQ(one, many) << c.name << ", " << threads << " threads";
    }
  }
}

// FNV-1a over every node of every tree: structure, thresholds and leaf bits.
std::uint64_t tree_hash(const std::vector<const std::vector<HistTree>*>& lists) {
  std::uint64_t h = 1469598103934665603ull;
  // Feeds a value low byte first by shifting, so the hash does not depend on the byte order of the
  // machine.
  const auto mix = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const auto* trees : lists) {
    for (const HistTree& tree : *trees) {
      // Mixing the node count first marks where each tree begins, so the same nodes divided
      // differently between trees give a different hash.
      mix(tree.nodes.size());
      for (const HistNode& node : tree.nodes) {
        if (const auto* leaf = std::get_if<HistLeaf>(&node)) {
          // The bits are hashed, not the number, so even a change from 0.0 to -0.0 is noticed.
          mix(std::bit_cast<std::uint64_t>(leaf->value));
        } else {
          const auto& split = std::get<HistSplit>(node);
          mix(split.feature);
          mix(split.threshold_bin);
          mix(split.left);
          mix(split.right);
        }
      }
    }
  }
  return h;
}

TEST(HistGradientBoosting, LargeFitsKeepTheirBitsOnAnyThreadCount) {
  // Enough rows that every level's largest nodes are cut into many pieces of work
  // and their sums, gathers and partitions run on several threads; the hashes are
  // those of the fits made one node at a time, so any change of a sum's order
  // shows here.
  const std::size_t n = 200000;
  const std::size_t p = 8;
  ChaChaRng rng = ChaChaRng::from_seed(21, 12);
  Matrix x(n, p);
  std::vector<double> y(n);
  std::vector<double> labels(n);
  std::vector<double> three(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) x(i, j) = standard_normal(rng);
    // The normal value is drawn first and then overwritten, so the holes do not shift the random
    // stream for later columns. Column 5 is not part of the target.
    if (i % 50 == 0) x(i, 5) = kNaN;
    y[i] = 2.0 * x(i, 0) + std::sin(3.0 * x(i, 1)) + x(i, 2) * x(i, 3) + 0.1 * standard_normal(rng);
    labels[i] = y[i] > 0.0 ? 1.0 : 0.0;
    three[i] = y[i] > 1.0 ? 2.0 : (y[i] > -1.0 ? 1.0 : 0.0);
  }
  HistGradientBoostingRegressor plain;
  plain.max_iter = 5;
  HistGradientBoostingRegressor goss = plain;
  goss.sampling = Goss{0.2, 0.3};
  goss.random_state = 4;
  // One entry for each of the p = 8 columns; another length would make fit return the error
  // checked in ParameterErrors. Only columns 0 and 3 are constrained.
  goss.monotone_constraints = std::vector<std::uint8_t>{1, 0, 0, 2, 0, 0, 0, 0};
  HistGradientBoostingClassifier classifier;
  classifier.max_iter = 3;
  classifier.l2_regularization = 0.5;
  // Trees of many hundreds of leaves move the scores leaf by leaf.
  HistGradientBoostingRegressor deep = plain;
  deep.max_iter = 2;
  deep.max_depth = 12;
  deep.min_samples_leaf = 5;
  HistGradientBoostingClassifier deep_classifier;
  deep_classifier.max_iter = 2;
  deep_classifier.max_depth = 11;
  deep_classifier.min_samples_leaf = 10;
  struct Case {
    const char* name;
    std::function<std::uint64_t()> fit;
    std::uint64_t hash;
  };
  // The lambdas capture the configurations and data by reference and fit anew on each call. In the
  // one-line cases the pointer to `trees` refers to a temporary fit result, which lives until the
  // full expression ends and so outlasts the hashing. The classifier cases hold the model in a
  // variable, as up to three tree lists are taken from it.
  const Case cases[] = {
      {"regressor", [&] { return tree_hash({&plain.fit(x.view(), VectorView::of(y))->trees}); },
       5697532960378086429ull},
      {"regressor with GOSS and constraints",
       [&] { return tree_hash({&goss.fit(x.view(), VectorView::of(y))->trees}); },
       12172081200495143413ull},
      {"two classes",
       [&] {
         const auto model = classifier.fit(x.view(), VectorView::of(labels));
         return tree_hash({&model->trees[0]});
       },
       9078583024024109450ull},
      {"three classes",
       [&] {
         const auto model = classifier.fit(x.view(), VectorView::of(three));
         return tree_hash({&model->trees[0], &model->trees[1], &model->trees[2]});
       },
       15242066060304291454ull},
      {"regressor, deep", [&] { return tree_hash({&deep.fit(x.view(), VectorView::of(y))->trees}); },
       1683072752262981492ull},
      {"three classes, deep",
       [&] {
         const auto model = deep_classifier.fit(x.view(), VectorView::of(three));
         return tree_hash({&model->trees[0], &model->trees[1], &model->trees[2]});
       },
       12997761394343945098ull},
  };
  for (const Case& c : cases) {
    for (const std::size_t threads : {1u, 2u, 8u, 15u}) {
      std::uint64_t got = 0;
      parallel::run_with_threads(threads, [&] { got = c.fit(); });
      EXPECT_EQ(got, c.hash) << c.name << ", " << threads << " threads";
    }
  }
}

// Columns of many kinds at once: scattered, NaN-holed, a few tied levels, ones
// holding +-inf, +-0 and subnormals, and a constant one; the target mixes them
// and repeats values.
struct NastyData {
  Matrix x;
  std::vector<double> y;
  std::vector<double> labels;
  std::vector<double> three;
};

NastyData nasty_data(std::size_t n, std::uint64_t seed) {
  constexpr std::size_t p = 9;
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  ChaChaRng rng = ChaChaRng::from_seed(seed, 12);
  NastyData d{Matrix(n, p), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // One u per row steers columns 1, 3, 4 and 5, so their special values coincide. With u = 0.02,
    // a row has NaN in column 1, +inf in column 3 and +0.0 in column 4.
    const double u = uniform01(rng);
    d.x(i, 0) = standard_normal(rng);
    // The normal is drawn only when it is needed, so the number of draws varies from row to row.
    // Adding, removing or reordering a draw anywhere in this loop changes the data after it, and
    // with it the pinned hashes.
    d.x(i, 1) = u < 0.15 ? kNaN : standard_normal(rng);
    d.x(i, 2) = std::floor(uniform01(rng) * 5.0);
    d.x(i, 3) = u < 0.05 ? kInf : (u > 0.95 ? -kInf : standard_normal(rng));
    d.x(i, 4) = u < 0.3 ? 0.0 : (u < 0.6 ? -0.0 : standard_normal(rng) * 1e-3);
    // Whole multiples of the smallest subnormal, negative from u = 0.5 up. A multiplier of 3 with
    // u = 0.7 gives -3 * kTiny, and a multiplier of 0 gives -0.0 there.
    d.x(i, 5) = (u < 0.5 ? 1.0 : -1.0) * kTiny * std::floor(uniform01(rng) * 40.0);
    d.x(i, 6) = 7.0;
    // Rounds to quarters, so many rows tie: 0.4 becomes round(1.6) / 4 = 0.5.
    d.x(i, 7) = std::round(standard_normal(rng) * 4.0) / 4.0;
    d.x(i, 8) = uniform01(rng);
    // Missing values in column 1 add a fixed 1.5, so the trees gain by separating them. Column 3
    // is left out because its infinities would make the target non-finite. The test on column 5
    // relies on subnormals staying above zero and not being flushed.
    const double signal = 2.0 * d.x(i, 0) + (std::isnan(d.x(i, 1)) ? 1.5 : std::sin(3.0 * d.x(i, 1))) +
                          0.5 * d.x(i, 2) + (d.x(i, 5) > 0.0 ? 0.7 : 0.0) + d.x(i, 7) * d.x(i, 8);
    const double noisy = signal + 0.2 * standard_normal(rng);
    // A share of tied and signed-zero targets.
    d.y[i] = i % 7 == 0 ? std::round(noisy) : (i % 11 == 0 ? -0.0 : noisy);
    d.labels[i] = noisy > 0.3 ? 1.0 : 0.0;
    d.three[i] = noisy > 1.5 ? 2.0 : (noisy > -0.5 ? 1.0 : 0.0);
  }
  return d;
}

// FNV-1a over a fit's trees, its bin thresholds and its predictions on rows of
// its own data and on the nasty values themselves.
struct FitHash {
  std::uint64_t h = 1469598103934665603ull;
  // The same byte step as in tree_hash, but on a running state, so the order in which trees, bins
  // and values are added is part of the result. Both fit wrappers below add them in that order.
  void mix(std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  void trees(const std::vector<HistTree>& list) { mix(tree_hash({&list})); }
  void bins(const std::vector<BinInfo>& infos) {
    for (const BinInfo& info : infos) {
      mix(info.n_bins);
      mix(info.has_missing ? 1 : 0);
      for (const double t : info.thresholds) mix(std::bit_cast<std::uint64_t>(t));
    }
  }
  void values(std::span<const double> v) {
    for (const double x : v) mix(std::bit_cast<std::uint64_t>(x));
  }
};

TEST(HistGradientBoosting, SmallFitsKeepTheirBitsOnAnyThreadCount) {
  // Fits of a few hundred to a few thousand rows, whose trees are mostly nodes
  // with fewer samples than bins, on data with NaN, +-inf, +-0, subnormals and
  // ties, from a row-major X and from the same values column-major. The hashes
  // are pinned, so any change of a sum's value or order shows here.
  struct Case {
    const char* name;
    std::size_t n;
    // Returns its result through the FitHash argument because ASSERT_TRUE can only be used in a
    // function returning void. If a fit fails, the hash stays at its starting value and the
    // comparison with the pinned one fails too.
    std::function<void(MatrixView, const NastyData&, FitHash&)> fit;
    std::uint64_t hash;
  };
  const auto regressor = [](HistGradientBoostingRegressor config) {
    // The configuration is captured by copy, since the parameter of the outer lambda is gone by
    // the time the returned one runs.
    return [config](MatrixView x, const NastyData& d, FitHash& out) {
      const auto model = config.fit(x, VectorView::of(d.y));
      ASSERT_TRUE(model.has_value());
      out.trees(model->trees);
      out.bins(model->bin_infos);
      out.values(*model->predict(x));
    };
  };
  const auto classifier = [](HistGradientBoostingClassifier config, bool three) {
    // `three` selects the target column, and the fit takes its number of classes from the labels
    // there. Two classes give one tree list to hash and three classes give three.
    return [config, three](MatrixView x, const NastyData& d, FitHash& out) {
      const auto model = config.fit(x, VectorView::of(three ? d.three : d.labels));
      ASSERT_TRUE(model.has_value());
      for (const auto& list : model->trees) out.trees(list);
      out.bins(model->bin_infos);
      out.values(model->predict_proba(x)->data);
    };
  };
  HistGradientBoostingRegressor plain;
  plain.max_iter = 20;
  HistGradientBoostingRegressor deep = plain;
  deep.max_depth = 10;
  deep.min_samples_leaf = 2;
  deep.l2_regularization = 0.3;
  HistGradientBoostingRegressor constrained = plain;
  // One entry for each of the nine columns: 0 and 5 are constrained one way, 2 and 7 the other.
  constrained.monotone_constraints = std::vector<std::uint8_t>{1, 0, 2, 0, 0, 1, 0, 2, 0};
  constrained.min_samples_leaf = 5;
  HistGradientBoostingRegressor goss = plain;
  goss.sampling = Goss{0.3, 0.2};
  goss.random_state = 7;
  goss.min_samples_leaf = 3;
  HistGradientBoostingRegressor coarse = plain;
  coarse.max_bins = 16;
  coarse.uniform_bins = true;
  coarse.min_samples_leaf = 1;
  HistGradientBoostingClassifier two;
  two.max_iter = 15;
  HistGradientBoostingClassifier two_deep = two;
  two_deep.max_depth = 9;
  two_deep.min_samples_leaf = 3;
  two_deep.l2_regularization = 1.0;
  HistGradientBoostingClassifier three = two;
  three.min_samples_leaf = 8;
  const Case cases[] = {
      {"regressor", 1000, regressor(plain), 10807473284253287251ull},
      {"regressor, few rows", 300, regressor(plain), 10470960119759863475ull},
      {"regressor, deep, tiny leaves", 2000, regressor(deep), 4118103315607730659ull},
      {"regressor, monotone", 1000, regressor(constrained), 4828060296089722415ull},
      {"regressor, GOSS", 1500, regressor(goss), 15304790075563810890ull},
      {"regressor, 16 uniform bins", 700, regressor(coarse), 6971150607396286084ull},
      {"two classes", 1000, classifier(two, false), 6863628316768087383ull},
      {"two classes, deep, regularised", 3000, classifier(two_deep, false), 712594823481270744ull},
      {"three classes", 1000, classifier(three, true), 3307998775940710176ull},
  };
  for (const Case& c : cases) {
    // The seed is the same for all cases and rows are generated one after another, so a smaller
    // case holds the first rows of a larger one.
    const NastyData d = nasty_data(c.n, 31);
    // The same values column-major.
    std::vector<double> by_column(c.n * d.x.cols);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < d.x.cols; ++j) by_column[j * c.n + i] = d.x(i, j);
    // Entry (i, j) sits at j * n + i, so stepping down a row moves by 1 and stepping across a
    // column by n. With n = 1000, entry (2, 3) is at 3002. The view does not own the values, so
    // by_column has to stay alive through the loops below.
    const MatrixView column_major{by_column.data(), c.n, d.x.cols, 1, static_cast<std::ptrdiff_t>(c.n)};
    for (const MatrixView x : {d.x.view(), column_major}) {
      for (const std::size_t threads : {1u, 8u, 15u}) {
        // A fresh hash for each run, because the state accumulates. Both layouts and all thread
        // counts are held to the same constant.
        FitHash got;
        parallel::run_with_threads(threads, [&] { c.fit(x, d, got); });
        EXPECT_EQ(got.h, c.hash) << c.name << ", " << threads << " threads, "
                                 << (x.col_stride == 1 ? "row-major" : "column-major");
      }
    }
  }
}

TEST(HistGradientBoostingClassifier, Learns) {
  for (const int classes : {2, 3}) {
    const test::Data d = test::class_data(1000, classes);
    const auto model = HistGradientBoostingClassifier{}.fit(d.view(), d.target());
    ASSERT_TRUE(model);
    // Two classes need only a single list of trees, while three classes keep one list per class.
    EXPECT_EQ(model->trees.size(), classes == 2 ? 1u : 3u);
    const auto p = *model->predict(d.view());
    std::size_t right = 0;
    // predict returns class labels as doubles, so exact comparison is right here; each match adds
    // 1.
    for (std::size_t i = 0; i < p.size(); ++i) right += p[i] == d.y[i];
    EXPECT_GT(right, 970u) << classes;
    // The layout fit made gives the probabilities laying the trees out afresh does.
    HistGradientBoostingClassifierModel bare = *model;
    // As in the regressor test, the copy without its prepared layout must still equal the model
    // and give identical probabilities.
    bare.flat.reset();
    EXPECT_EQ(bare, *model);
    EXPECT_EQ(test::value_of(bare.predict_proba(d.view())).data, test::value_of(model->predict_proba(d.view())).data)
        << classes;
  }
}

}  // namespace
}  // namespace rudivir::ml
