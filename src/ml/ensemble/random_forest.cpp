/*
 * Fits bagged CART forests for regression and classification and predicts with them. Both fit
 * methods reduce their settings to one plan, draw the tree seeds, and pass a tree-fitting callback
 * to a shared routine that runs on the pool and returns the trees with per-column draw counts.
 * From those they compute the optional out-of-bag score and the importances, and last pack the
 * trees into a flat form. Prediction walks the flat form when it is usable and covers every tree,
 * and otherwise walks the trees themselves.
 */
#include "ml/ensemble/random_forest.h"

#include <algorithm>
#include <cmath>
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

// Settings both forests share.
struct ForestPlan {
  // Training rows, training columns, and candidate columns per node; plan_of keeps m at p or
  // below.
  std::size_t n, p, m;
  // Rows drawn for each tree's bootstrap. The classifier passes the row count, while the regressor
  // may scale it by max_samples.
  std::uint64_t r;
  bool oob;
};

// The fitted trees and, per column, how many nodes drew it.
template <typename Tree>
struct FittedTrees {
  std::vector<ForestTree<Tree>> trees;
  std::vector<std::uint64_t> drawn;
};

// The callback is called from pool tasks, so it may only read what it captures. Both callers
// capture a tree configuration they leave unchanged.
template <typename Tree, typename FitTree>
std::expected<FittedTrees<Tree>, MlError> fit_trees(MatrixView x, VectorView y, const ForestPlan& plan,
                                                    const std::vector<std::uint64_t>& seeds, const char* failure,
                                                    FitTree&& fit_tree) {
  // Each task writes its own slots; the first failure in tree order is reported.
  // Every tree reads every column through the columns' orders sorted here once.
  const ColumnOrders orders(x);
  // The identity list 0..p-1: trees see all the columns, so a node's feature index is already a
  // training-matrix column and needs no mapping back.
  std::vector<std::size_t> columns(plan.p);
  for (std::size_t f = 0; f < plan.p; ++f) columns[f] = f;
  std::vector<ForestTree<Tree>> trees(seeds.size());
  std::vector<std::vector<std::uint64_t>> drawn(seeds.size());
  std::vector<std::optional<MlError>> errors(seeds.size());
  parallel::for_each(seeds.size(), [&](std::size_t i) {
    // Each tree has its own generator, so its draws do not depend on which thread runs it. The
    // bootstrap takes the first draws and the nodes' column draws continue the same stream;
    // swapping the two would change the forest a given seed produces.
    ChaChaRng rng = ChaChaRng::from_seed(seeds[i], kEstimatorRounds);
    ForestTree<Tree>& member = trees[i];
    const std::vector<std::size_t> rows = bootstrap_rows(rng, plan.n, plan.r);
    if (plan.oob) {
      // Flags absorb the repeats of a bootstrap, and the upward scan gives ascending indices. With
      // 4 rows and a draw of {2, 0, 2, 0} the flags are 1, 0, 1, 0 and oob_indices becomes {1, 3}.
      std::vector<unsigned char> in_bag(plan.n, 0);
      for (const std::size_t row : rows) in_bag[row] = 1;
      for (std::size_t row = 0; row < plan.n; ++row) {
        if (!in_bag[row]) member.oob_indices.push_back(row);
      }
    }
    // Sized before the tree is fitted, because ColumnDraws keeps a pointer to it. A counter per
    // tree spares the tasks a shared one.
    drawn[i].assign(plan.p, 0);
    const ColumnDraws draws{&rng, plan.m, &drawn[i]};
    // Gathered in bootstrap order, repeats included, so targets[k] belongs to rows[k].
    const std::vector<double> targets = gather(y, rows);
    auto fitted = fit_tree(TrainingSample{x, &orders, rows, columns}, VectorView::of(targets), draws);
    if (fitted) {
      member.tree = std::move(*fitted);
    } else {
      // A failed tree leaves its default-constructed slot behind; the check after the loop returns
      // the error before such a slot can reach a model.
      errors[i] = std::move(fitted.error());
    }
  });
  if (auto first = first_failure(errors, "tree ", failure)) return std::unexpected(std::move(*first));
  FittedTrees<Tree> out{std::move(trees), std::vector<std::uint64_t>(plan.p, 0)};
  // Summed after the parallel loop has ended; integer addition makes the totals independent of the
  // order in which trees finished.
  for (const auto& counts : drawn)
    for (std::size_t f = 0; f < plan.p; ++f) out.drawn[f] += counts[f];
  return out;
}

// The trees' nodes, by index; their columns are the training matrix's.
template <typename Tree>
FlatForest::TreeOf trees_of(const std::vector<ForestTree<Tree>>& trees) {
  // Captures the vector by reference, so it must outlive the returned function. Callers pass
  // model.trees, after the trees have been moved there.
  return [&trees](std::size_t t) {
    return std::pair<std::span<const TreeNode>, std::span<const std::size_t>>(trees[t].tree.nodes, {});
  };
}

// The share of all the nodes' column draws that drew each column.
std::vector<double> importances(const std::vector<std::uint64_t>& drawn) {
  std::vector<double> out(drawn.size(), 0.0);
  double total = 0.0;
  for (std::size_t f = 0; f < drawn.size(); ++f) {
    out[f] = static_cast<double>(drawn[f]);
    total += out[f];
  }
  // Counts of {3, 1, 0} become {0.75, 0.25, 0}. When no node drew a column, as in a forest of no
  // trees, the total is 0 and the shares stay 0 instead of becoming NaN.
  if (total > 0.0)
    for (double& v : out) v /= total;
  return out;
}

// Serves both configurations through the fields they share. The bootstrap size comes in as an
// argument because only the regressor has a sample fraction.
template <typename Config>
std::expected<ForestPlan, MlError> plan_of(const Config& config, MatrixView x, VectorView y, std::uint64_t r) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t p = x.cols;
  // The request is capped at p on the next line: with 10 columns a max_features of 25 gives m =
  // 10, and an absent one gives ceil(sqrt(10)) = 4.
  const std::size_t wanted = config.max_features ? static_cast<std::size_t>(*config.max_features) : ceil_sqrt(p);
  return ForestPlan{x.rows, p, std::min(p, wanted), r, config.oob_score};
}

// The returned view may refer to storage, so callers keep storage alive until the prediction is
// finished. Only a narrower matrix is refused; extra columns pass through.
template <typename Model>
std::expected<MatrixView, MlError> forest_input(const Model& model, MatrixView x, Matrix& storage) {
  if (x.cols < model.n_features) return std::unexpected(width_mismatch(model.n_features, x.cols));
  return row_major_input(x, storage);
}

}  // namespace

std::expected<RandomForestRegressorModel, MlError> RandomForestRegressor::fit(MatrixView x, VectorView y) const {
  // Runs before the plan is made, so an error from this check is reported ahead of a tree's.
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::uint64_t r = max_samples ? rounded_count(*max_samples, x.rows) : x.rows;
  auto plan = plan_of(*this, x, y, r);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::vector<std::uint64_t> seeds = member_seeds(random_state, n_estimators);
  const DecisionTreeRegressor tree_config{max_depth, min_samples_split, 1};
  auto trees = fit_trees<FittedDecisionTreeRegressor>(
      x, y, *plan, seeds, " failed to fit: ",
      [&](const TrainingSample& sample, VectorView sy, const ColumnDraws& draws) {
        return tree_config.fit(sample, sy, draws);
      });
  if (!trees) return std::unexpected(std::move(trees.error()));
  for (const auto& member : trees->trees) {
    // Checked before the out-of-bag score is computed, so a refused leaf value ends the fit before
    // any tree is used to predict.
    if (auto ok = check_leaf_values(member.tree.nodes); !ok) return std::unexpected(std::move(ok.error()));
  }
  RandomForestRegressorModel model;
  model.trees = std::move(trees->trees);
  if (oob_score) {
    // A row's out-of-bag prediction is the mean over just the trees that missed it, hence a
    // separate count for each row.
    std::vector<double> sum(plan->n, 0.0), count(plan->n, 0.0);
    for (const auto& member : model.trees) {
      for (const std::size_t row : member.oob_indices) {
        // The view may have any strides, so the row's start is found in signed arithmetic and the
        // column stride is passed along with it.
        const double* data = x.data + static_cast<std::ptrdiff_t>(row) * x.row_stride;
        sum[row] += member.tree.predict_row(data, x.col_stride);
        count[row] += 1.0;
      }
    }
    double target_sum = 0.0, covered = 0.0;
    for (std::size_t i = 0; i < plan->n; ++i) {
      // The target mean is taken over covered rows only, so that both sums of squares below
      // describe the same rows.
      if (count[i] > 0.0) {
        target_sum += y[i];
        covered += 1.0;
      }
    }
    // If no row was left out by any tree, oob_score stays empty rather than holding a made-up
    // number.
    if (covered > 0.0) {
      const double mean = target_sum / covered;
      double ss_tot = 0.0, ss_res = 0.0;
      for (std::size_t i = 0; i < plan->n; ++i) {
        if (count[i] == 0.0) continue;
        ss_tot += (y[i] - mean) * (y[i] - mean);
        const double residual = y[i] - sum[i] / count[i];
        ss_res += residual * residual;
      }
      // This is R squared. Targets {1, 3} with out-of-bag means {1, 2} give ss_tot = 2, ss_res = 1
      // and a score of 0.5. A constant target makes ss_tot 0 and scores 0.0, avoiding the
      // division.
      model.oob_score = ss_tot == 0.0 ? 0.0 : 1.0 - ss_res / ss_tot;
    }
  }
  model.feature_importances = importances(trees->drawn);
  model.max_features = plan->m;
  model.n_features = plan->p;
  model.flat.add_trees(model.trees.size(), trees_of(model.trees), nullptr, FlatForest::Vote::None);
  return model;
}

std::expected<std::vector<double>, MlError> RandomForestRegressorModel::predict(MatrixView x) const {
  Matrix storage;
  auto input = forest_input(*this, x, storage);
  if (!input) return std::unexpected(std::move(input.error()));
  // Comparing the counts keeps a flat form that does not match trees from being used; the member
  // walk then gives the answer.
  if (flat.usable() && flat.tree_count() == trees.size()) return flat.value_means(*input);
  return member_mean(*input, trees, [](const auto& member, const double* row, std::ptrdiff_t stride) {
    return member.tree.predict_row(row, stride);
  });
}

std::expected<RandomForestClassifierModel, MlError> RandomForestClassifier::fit(MatrixView x, VectorView y) const {
  auto plan = plan_of(*this, x, y, x.rows);
  if (!plan) return std::unexpected(std::move(plan.error()));
  RandomForestClassifierModel model;
  // Taken from the full target, not from a bootstrap, so a class that some tree never sampled
  // still has its own vote column.
  model.classes = ClassLabels::of(y);
  model.n_classes = model.classes.size();
  const std::vector<std::uint64_t> seeds = member_seeds(random_state, n_estimators);
  const DecisionTreeClassifier tree_config{max_depth, min_samples_split};
  auto trees = fit_trees<FittedDecisionTreeClassifier>(
      x, y, *plan, seeds, " failed: ",
      [&](const TrainingSample& sample, VectorView sy, const ColumnDraws& draws) {
        return tree_config.fit(sample, sy, draws);
      });
  if (!trees) return std::unexpected(std::move(trees.error()));
  model.trees = std::move(trees->trees);
  if (oob_score) {
    const std::size_t k = model.n_classes;
    // Row-major counts, k per row: with k = 3, a vote for class 1 on row 2 goes to slot 2 * 3 + 1
    // = 7.
    std::vector<double> votes(plan->n * k, 0.0);
    std::vector<unsigned char> covered(plan->n, 0);
    for (const auto& member : model.trees) {
      for (const std::size_t row : member.oob_indices) {
        const double* data = x.data + static_cast<std::ptrdiff_t>(row) * x.row_stride;
        const std::size_t c =
            model.classes.tree_vote(member.tree.predict_row(data, x.col_stride));
        // A prediction that matches no class casts no vote and does not mark the row as covered.
        if (c == ClassLabels::kNoClass) continue;
        votes[row * k + c] += 1.0;
        covered[row] = 1;
      }
    }
    std::size_t correct = 0, n_covered = 0;
    for (std::size_t i = 0; i < plan->n; ++i) {
      if (!covered[i]) continue;
      ++n_covered;
      // Ties go to the later class, the rule the header gives for predict: votes {2, 2, 0} pick
      // index 1.
      const std::size_t best = last_argmax(std::span<const double>(votes).subspan(i * k, k));
      if (std::fabs(model.classes[best] - y[i]) < 1e-10) ++correct;
    }
    if (n_covered > 0) model.oob_score = static_cast<double>(correct) / static_cast<double>(n_covered);
  }
  model.feature_importances = importances(trees->drawn);
  model.max_features = plan->m;
  model.n_features = plan->p;
  // The classes must be filled in by now, since the flat leaves store votes and those refer to
  // class positions.
  model.flat.add_trees(model.trees.size(), trees_of(model.trees), &model.classes, FlatForest::Vote::Truncated);
  return model;
}

std::expected<Matrix, MlError> RandomForestClassifierModel::predict_proba(MatrixView x) const {
  Matrix storage;
  auto input = forest_input(*this, x, storage);
  if (!input) return std::unexpected(std::move(input.error()));
  if (flat.usable() && flat.tree_count() == trees.size()) return flat.vote_shares(*input, n_classes);
  return member_vote_shares(*input, trees, n_classes, [&](const auto& member, const double* row, std::ptrdiff_t stride) {
    return classes.tree_vote(member.tree.predict_row(row, stride));
  });
}

std::expected<std::vector<double>, MlError> RandomForestClassifierModel::predict(MatrixView x) const {
  auto shares = predict_proba(x);
  if (!shares) return std::unexpected(std::move(shares.error()));
  // Column c of the shares belongs to the c-th class value, so the winning column's index selects
  // the label.
  return labels_of(*shares, classes.values());
}

std::expected<double, MlError> RandomForestClassifierModel::score(MatrixView x, VectorView y) const {
  auto predictions = predict(x);
  if (!predictions) return std::unexpected(std::move(predictions.error()));
  return accuracy(*predictions, y);
}

}  // namespace rudivir::ml
