/*
 * Both fits run through one template in which every tree has a seed of its own, so the result does
 * not depend on how the pool schedules the work. A task draws its rows and columns, fits its tree
 * and stores both the tree and the column list, which prediction needs to read the right inputs.
 * The regressor averages the members; the classifier turns votes into shares, and its predict
 * takes labels from predict_proba.
 */
#include "ml/ensemble/bagging.h"

#include <algorithm>
#include <optional>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/ensemble/internal/members.h"

namespace rudivir::ml {
namespace {

using namespace ensemble_internal;

// fit_tree is called from several tasks at once, so it must not change shared state; both callers
// pass a lambda that only reads a local tree config.
template <typename Tree, typename Config, typename FitTree>
std::expected<std::vector<BaggedEstimator<Tree>>, MlError> fit_members(const Config& config, MatrixView x,
                                                                       VectorView y, FitTree&& fit_tree) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, p = x.cols;
  const std::uint64_t r = rounded_count(config.max_samples, n);
  const std::uint64_t c = rounded_count(config.max_features, p);
  // Keeps the column count between 1 and p. With 10 columns, a share of 0.01 rounds to 0 and
  // becomes 1, and a share of 2.0 gives 20 and becomes 10.
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(c, 1), p));
  const std::vector<std::uint64_t> seeds = member_seeds(config.random_state, config.n_estimators);
  // Each task writes its own slot; the first failure in tree order is reported.
  std::vector<BaggedEstimator<Tree>> members(seeds.size());
  std::vector<std::optional<MlError>> errors(seeds.size());
  parallel::for_each(seeds.size(), [&](std::size_t i) {
    ChaChaRng rng = ChaChaRng::from_seed(seeds[i], kEstimatorRounds);
    // Rows are drawn before columns from the same generator; swapping the two would change the
    // trees that a given random_state yields.
    const std::vector<std::size_t> rows = bootstrap_rows(rng, n, r);
    BaggedEstimator<Tree>& member = members[i];
    member.features = random_columns(rng, p, m);
    // A failure is left in errors[i] while the other tasks carry on, so the errors must be checked
    // before members is handed out.
    fit_member(x, y, rows, member.features, fit_tree, member.tree, errors[i]);
  });
  if (auto failure = first_failure(errors, "bagged tree ", " failed: ")) return std::unexpected(std::move(*failure));
  return members;
}

}  // namespace

std::expected<BaggingRegressorModel, MlError> BaggingRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const DecisionTreeRegressor tree_config{max_depth, 2, 1};
  auto members = fit_members<FittedDecisionTreeRegressor>(
      *this, x, y, [&](MatrixView sx, VectorView sy) { return tree_config.fit(sx, sy); });
  if (!members) return std::unexpected(std::move(members.error()));
  return BaggingRegressorModel{std::move(*members), x.cols};
}

std::expected<std::vector<double>, MlError> BaggingRegressorModel::predict(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  // A named local, so that any rows placed in it live until member_mean has finished.
  Matrix storage;
  return member_mean(row_major_input(x, storage), estimators,
                     [](const auto& member, const double* row, std::ptrdiff_t stride) {
                       // Splits refer to tree columns, so the column list goes along: with
                       // features {4, 1}, a split on tree column 0 reads column 4 of the row.
                       return member_predict(member.tree.nodes, member.features, row, stride);
                     });
}

std::expected<BaggingClassifierModel, MlError> BaggingClassifier::fit(MatrixView x, VectorView y) const {
  const DecisionTreeClassifier tree_config{max_depth, 2};
  auto members = fit_members<FittedDecisionTreeClassifier>(
      *this, x, y, [&](MatrixView sx, VectorView sy) { return tree_config.fit(sx, sy); });
  if (!members) return std::unexpected(std::move(members.error()));
  BaggingClassifierModel model;
  model.estimators = std::move(*members);
  // Taken from all of y and not from one tree's draw, so a class that some tree never saw still
  // has its place.
  model.classes = ClassLabels::of(y);
  model.n_classes = model.classes.size();
  model.n_features = x.cols;
  return model;
}

std::expected<Matrix, MlError> BaggingClassifierModel::predict_proba(MatrixView x) const {
  if (auto ok = check_width(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix storage;
  return member_vote_shares(row_major_input(x, storage), estimators, n_classes,
                            [&](const auto& member, const double* row, std::ptrdiff_t stride) {
                              return classes.tree_vote(member_predict(member.tree.nodes, member.features, row, stride));
                            });
}

std::expected<std::vector<double>, MlError> BaggingClassifierModel::predict(MatrixView x) const {
  auto shares = predict_proba(x);
  if (!shares) return std::unexpected(std::move(shares.error()));
  // Column k of the shares belongs to classes.values()[k], so the two must keep the same order.
  return labels_of(*shares, classes.values());
}

}  // namespace rudivir::ml
