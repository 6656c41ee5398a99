/*
 * Each fit is one sequential loop: draw rows by the current weights, grow a tree on them, score it
 * on every training row, turn its error into an estimator weight, and shift the sample weights
 * toward the rows it got wrong. The sample weights and the random generator carry over between
 * iterations, so iterations cannot be reordered or run side by side. Trees and estimator_weights
 * are pushed together and must stay the same length, since predict pairs them by index. Prediction
 * has no such dependence between rows, so it is split into blocks.
 */
#include "ml/ensemble/adaboost.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/ensemble/internal/draws.h"

namespace rudivir::ml {

namespace {

// n rows drawn with replacement in proportion to the weights: the first row whose
// running sum reaches u * total (the last row when none does).
std::vector<std::size_t> weighted_resample(std::span<const double> weights, ChaChaRng& rng,
                                           std::vector<double>& running) {
  // Needs at least one weight, because the total is read from the last running sum.
  const std::size_t n = weights.size();
  running.resize(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) running[i] = sum = (i == 0 ? weights[0] : sum + weights[i]);
  const double total = running[n - 1];
  std::vector<std::size_t> rows(n);
  for (std::size_t d = 0; d < n; ++d) {
    // Scaling by the total means the weights need not add up to exactly 1. Weights 0.2, 0.5, 0.3
    // give running sums 0.2, 0.7, 1.0; a draw of 0.6 is first reached by 0.7, so row 1 is taken.
    const double target = uniform01(rng) * total;
    const auto it = std::lower_bound(running.begin(), running.end(), target);
    rows[d] = it == running.end() ? n - 1 : static_cast<std::size_t>(it - running.begin());
  }
  return rows;
}

template <typename Tree>
struct Fitted {
  Tree tree;
  std::vector<double> predictions;  // on every training row
};

// What every iteration of one fit shares: x's column orders, sorted once by the
// first tree, and the list of all columns.
struct Resampling {
  explicit Resampling(MatrixView x) : x(x), orders(x), features(x.cols) {
    for (std::size_t f = 0; f < x.cols; ++f) features[f] = f;
  }
  MatrixView x;
  ColumnOrders orders;
  std::vector<std::size_t> features;
  // Scratch space for weighted_resample, held here so that later iterations reuse its storage.
  std::vector<double> running;
};

// One iteration's tree: fitted on a weighted resample (the tree of the resampled
// rows copied out, grown from x's column orders), then run on all of x.
template <typename Config>
auto fit_on_resample(const Config& config, Resampling& shared, VectorView y, std::span<const double> weights,
                     ChaChaRng& rng)
    -> std::expected<Fitted<typename decltype(config.fit(shared.x, y))::value_type>, MlError> {
  // rows may name the same row several times; ys has to follow the same order so that each target
  // stays with its row.
  const std::vector<std::size_t> rows = weighted_resample(weights, rng, shared.running);
  const std::vector<double> ys = ensemble_internal::gather(y, rows);
  auto tree = config.fit(TrainingSample{shared.x, &shared.orders, rows, shared.features}, VectorView::of(ys));
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The prediction covers rows that were not drawn as well, because the caller updates the weight
  // of every training row.
  auto predicted = tree->predict(shared.x);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  return Fitted<typename decltype(config.fit(shared.x, y))::value_type>{std::move(*tree), std::move(*predicted)};
}

// A sum of zero or NaN fails the test and leaves the weights as they are, which avoids a division
// by zero.
void normalise(std::vector<double>& w) {
  double sum = 0.0;
  for (const double v : w) sum += v;
  if (sum > 0.0) {
    for (double& v : w) v /= sum;
  }
}

std::expected<void, MlError> check_width(std::size_t n_features, MatrixView x) {
  if (x.cols == n_features) return {};
  return std::unexpected(MlError::dimension_mismatch(std::to_string(n_features) + " features",
                                                     std::to_string(x.cols) + " features"));
}

// A predict runs blocks of rows on the pool, each block through every tree in
// tree order, so a row's sum is the same whatever the blocks. walk(block, first)
// handles rows [first, first + block.rows) and gives an error or nothing; the
// first block's error in row order is the answer.
template <typename Walk>
std::expected<void, MlError> for_row_blocks(MatrixView x, const Walk& walk) {
  constexpr std::size_t kBlocks = 64, kLeastRows = 64;
  // Blocks have at least 64 rows and there are at most 64 of them. 1000 rows give a grain of 64
  // and 16 blocks, the last with 40 rows; 10000 rows give a grain of 157 and 64 blocks. No rows
  // give no blocks, and walk is not called.
  const std::size_t grain = std::max(kLeastRows, (x.rows + kBlocks - 1) / kBlocks);
  const std::size_t count = (x.rows + grain - 1) / grain;
  std::vector<std::optional<MlError>> errors(count);
  parallel::for_each(count, [&](std::size_t b) {
    const std::size_t first = b * grain, end = std::min(x.rows, first + grain);
    // The block is a window onto x with x's own strides, so no row is copied.
    const MatrixView block{x.data + static_cast<std::ptrdiff_t>(first) * x.row_stride, end - first, x.cols,
                           x.row_stride, x.col_stride};
    // Each task writes only its own slot, so no lock is needed and the reported error does not
    // depend on thread timing.
    errors[b] = walk(block, first);
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return {};
}

}  // namespace

std::expected<AdaBoostClassifierModel, MlError> AdaBoostClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = check_param_range("learning_rate", learning_rate, std::nullopt, std::nullopt); !ok)
    return std::unexpected(ok.error());
  AdaBoostClassifierModel model;
  model.classes = ClassLabels::of(y);
  const std::size_t k = model.classes.size();
  if (k < 2) return std::unexpected(MlError::invalid_input("AdaBoost requires at least 2 classes"));
  model.n_classes = k;
  model.n_features = x.cols;

  const std::size_t n = x.rows;
  std::vector<double> w(n, 1.0 / static_cast<double>(n));
  ChaChaRng rng = seeded_rng(random_state);
  const DecisionTreeClassifier tree_config{max_depth, 2};
  // The error rate of guessing evenly among k classes: 0.5 for two, 0.75 for four. The log term
  // below is 0 for two classes and grows with k.
  const double chance = 1.0 - 1.0 / static_cast<double>(k);
  const double log_k1 = std::log(static_cast<double>(k - 1));
  Resampling shared(x);
  std::vector<bool> wrong(n);

  for (std::uint64_t it = 0; it < n_estimators; ++it) {
    auto fitted = fit_on_resample(tree_config, shared, y, w, rng);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    const std::vector<double>& predicted = fitted->predictions;
    double err = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The flags are stored because the re-weighting below can only start once the whole error,
      // and from it alpha, is known.
      wrong[i] = std::fabs(predicted[i] - y[i]) > 1e-10;
      if (wrong[i]) err += w[i];
    }
    // Keeps the logarithm below finite. A tree without mistakes counts as error 1e-10, so with two
    // classes and a learning rate of 1 its alpha is about 23.03 instead of infinite.
    err = std::min(std::max(err, 1e-10), 0.9999999999);
    // A tree no better than guessing ends the boosting and is dropped, unless it is the first:
    // that one is kept with weight 0 so that the model still holds a tree.
    if (err >= chance) {
      if (model.trees.empty()) {
        model.trees.push_back(std::move(fitted->tree));
        model.estimator_weights.push_back(0.0);
      }
      break;
    }
    // The learning rate scales only the error term, not log_k1. With k = 3, error 0.25 and rate 1,
    // alpha is ln 2 + ln 3, about 1.79, so each wrong row's weight is multiplied by 6.
    const double alpha = log_k1 + learning_rate * std::log((1.0 - err) / err);
    const double factor = std::exp(alpha);
    for (std::size_t i = 0; i < n; ++i) {
      if (wrong[i]) w[i] *= factor;
    }
    // The weights must sum to 1 again before the next iteration, because err is read as a share
    // and compared with chance.
    normalise(w);
    model.trees.push_back(std::move(fitted->tree));
    model.estimator_weights.push_back(alpha);
  }
  return model;
}

std::expected<std::vector<double>, MlError> AdaBoostClassifierModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(ok.error());
  const std::size_t k = classes.size();
  // A flat table with k scores per row. Blocks cover separate rows, so tasks add to it without
  // sharing an entry.
  std::vector<double> scores(x.rows * k, 0.0);
  auto walked = for_row_blocks(x, [&](MatrixView block, std::size_t first) -> std::optional<MlError> {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      auto predicted = trees[t].predict(block);
      if (!predicted) return std::move(predicted.error());
      for (std::size_t i = 0; i < block.rows; ++i) {
        const std::size_t c = classes.tree_vote((*predicted)[i]);
        // A prediction that matches no class casts no vote; the check also keeps kNoClass from
        // being used as an index.
        if (c != ClassLabels::kNoClass) scores[(first + i) * k + c] += estimator_weights[t];
      }
    }
    return std::nullopt;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<double> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    out[i] = classes[last_argmax({scores.data() + i * k, k})];
  }
  return out;
}

std::expected<AdaBoostRegressorModel, MlError> AdaBoostRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = check_param_range("learning_rate", learning_rate, std::nullopt, std::nullopt); !ok)
    return std::unexpected(ok.error());
  AdaBoostRegressorModel model;
  model.n_features = x.cols;
  const std::size_t n = x.rows;
  std::vector<double> w(n, 1.0 / static_cast<double>(n));
  ChaChaRng rng = seeded_rng(random_state);
  const DecisionTreeRegressor tree_config{max_depth, 2, 1};
  Resampling shared(x);
  std::vector<double> losses(n);

  for (std::uint64_t it = 0; it < n_estimators; ++it) {
    auto fitted = fit_on_resample(tree_config, shared, y, w, rng);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    const std::vector<double>& predicted = fitted->predictions;
    double e_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      losses[i] = std::fabs(y[i] - predicted[i]);
      if (losses[i] > e_max) e_max = losses[i];
    }
    // The tree fits every row almost exactly. Going on would divide by a vanishing e_max, so the
    // tree gets weight 1 and boosting ends here.
    if (e_max < 1e-15) {
      model.trees.push_back(std::move(fitted->tree));
      model.estimator_weights.push_back(1.0);
      break;
    }
    double average = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double l = losses[i] / e_max;
      // l lies between 0 and 1, where 1 is the worst row. For l = 0.5 the loss is 0.5 when linear,
      // 0.25 when squared and about 0.39 when exponential.
      losses[i] = loss == AdaBoostLoss::Linear ? l : (loss == AdaBoostLoss::Square ? l * l : 1.0 - std::exp(-l));
      average += losses[i] * w[i];
    }
    // From 0.5 upward beta would be 1 or more, and the update would no longer shrink the
    // well-predicted rows. A first tree is still kept with weight 0; predict then falls back to
    // the plain mean, which is that tree's own output.
    if (average >= 0.5) {
      if (model.trees.empty()) {
        model.trees.push_back(std::move(fitted->tree));
        model.estimator_weights.push_back(0.0);
      }
      break;
    }
    // An average loss of 0.2 gives beta 0.25: a row with loss 0 has its weight quartered, a row
    // with loss 1 keeps it and so gains after normalising. The tree's own weight at rate 1 is ln
    // 4, about 1.39.
    const double beta = average / (1.0 - average);
    for (std::size_t i = 0; i < n; ++i) w[i] *= std::pow(beta, 1.0 - losses[i]);
    normalise(w);
    model.trees.push_back(std::move(fitted->tree));
    model.estimator_weights.push_back(learning_rate * std::fabs(std::log(beta)));
  }
  // predict divides by the weights' sum: a learning rate far too large makes it
  // overflow, and every prediction NaN.
  double total = 0.0;
  for (const double v : model.estimator_weights) total += v;
  if (is_non_finite(total)) {
    return std::unexpected(MlError::numerical("estimator weights are not finite after " +
                                              std::to_string(model.estimator_weights.size()) +
                                              " iterations \xE2\x80\x94 lower learning_rate or scale the target"));
  }
  return model;
}

std::expected<std::vector<double>, MlError> AdaBoostRegressorModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(ok.error());
  std::vector<double> out(x.rows, 0.0);
  // Returning here keeps the divisor below from being 0, as both the total and the tree count
  // would be.
  if (trees.empty()) return out;
  double total = 0.0;
  for (const double v : estimator_weights) total += v;
  auto walked = for_row_blocks(x, [&](MatrixView block, std::size_t first) -> std::optional<MlError> {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      auto predicted = trees[t].predict(block);
      if (!predicted) return std::move(predicted.error());
      // This choice and the divisor after the walk must test the same condition, or the sum would
      // be scaled by the wrong amount.
      const double factor = total != 0.0 ? estimator_weights[t] : 1.0;
      for (std::size_t i = 0; i < block.rows; ++i) out[first + i] += factor * (*predicted)[i];
    }
    return std::nullopt;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  const double divisor = total != 0.0 ? total : static_cast<double>(trees.size());
  for (double& v : out) v /= divisor;
  return out;
}

}  // namespace rudivir::ml
