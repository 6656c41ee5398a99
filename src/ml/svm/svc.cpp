/*
 * Trains kernel classifiers and predicts with them. Each fit validates its input, copies the data
 * and resolves the kernel settings, then trains either one two-class machine or one machine per
 * class pair. The pair machines are solved on their own rows, and their support indices are then
 * translated twice: to training rows, and to positions in one shared list of support vectors.
 * Prediction depends on that shared list, since it evaluates the kernel once per row and support
 * vector and lets each machine pick its values by position.
 */
#include "ml/svm/svc.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/number_text.h"
#include "ml/core/parallel.h"
#include "ml/svm/internal/common.h"
#include "ml/svm/smo.h"

namespace rudivir::ml {

using namespace svm_internal;

namespace {

constexpr double kSameLabel = 1e-10;
// Coefficients at or below this are dropped from the model. The solver has already counted smaller
// ones, down to 1e-10, in its intercept, so raising the value changes predictions without the
// intercept following.
constexpr double kSupport = 1e-7;

struct BinaryMachine {
  std::vector<std::size_t> support;  // positions in the machine's rows, ascending
  std::vector<double> dual_coef;
  double intercept = 0.0;
};

std::expected<BinaryMachine, MlError> solve_binary(const Matrix& x, const std::vector<double>& targets, double c,
                                                   double tol, std::uint64_t max_iter, const KernelFn& kernel) {
  SmoParams params{.c = c, .tol = tol, .max_iter = max_iter, .epsilon = 0.0, .regression = false};
  auto solution = Smo::solve(params, x, targets, kernel);
  if (!solution) return std::unexpected(std::move(solution.error()));
  BinaryMachine machine;
  machine.intercept = solution->intercept;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double a = solution->coefficients[i];
    if (std::abs(a) > kSupport) {
      machine.support.push_back(i);
      // The target's sign is folded into the coefficient, so prediction needs no labels: an alpha
      // of 0.4 on a -1 row is stored as -0.4.
      machine.dual_coef.push_back(a * targets[i]);
    }
  }
  return machine;
}

// The two-class model: classes[1] is the positive class.
std::expected<KernelSvmModel, MlError> fit_binary(const Matrix& x, const std::vector<double>& y,
                                                  std::vector<double> classes, double c, double tol,
                                                  std::uint64_t max_iter, const KernelSettings& settings) {
  std::vector<double> targets(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) targets[i] = std::abs(y[i] - classes[1]) < kSameLabel ? 1.0 : -1.0;
  auto machine = solve_binary(x, targets, c, tol, max_iter, settings.make());
  if (!machine) return std::unexpected(std::move(machine.error()));
  KernelSvmModel model;
  model.n_support = {0, 0};
  // Slot 0 counts the -1 rows and slot 1 the +1 rows, matching the order of classes. This loop and
  // gather_rows read machine->support, so they must run before it is moved into the model.
  for (const std::size_t i : machine->support) ++model.n_support[targets[i] > 0 ? 1 : 0];
  model.support_vectors = gather_rows(x, machine->support);
  model.support_columns = SampleColumns(model.support_vectors);
  model.support = std::move(machine->support);
  model.dual_coef = std::move(machine->dual_coef);
  model.intercept = machine->intercept;
  model.classes = std::move(classes);
  model.n_features = x.cols;
  model.kernel = settings;
  return model;
}

// One machine per class pair, run on the pool; the first failure in pair order wins.
std::expected<KernelSvmModel, MlError> fit_pairs(const Matrix& x, const std::vector<double>& y,
                                                 std::vector<double> classes, double c, double tol,
                                                 std::uint64_t max_iter, const KernelSettings& settings) {
  const std::size_t k = classes.size();
  // Each sample counts for the first class its label matches within 1e-10.
  std::vector<std::size_t> class_of(y.size(), k);
  // Rows are added in ascending order, which the merge below requires of its inputs. A row that
  // matches no class joins no list and so reaches no machine.
  std::vector<std::vector<std::size_t>> members(k);
  for (std::size_t i = 0; i < y.size(); ++i) {
    for (std::size_t m = 0; m < k; ++m)
      if (std::abs(y[i] - classes[m]) < kSameLabel || (std::isnan(y[i]) && std::isnan(classes[m]))) {
        class_of[i] = m;
        members[m].push_back(i);
        break;
      }
  }
  // For k classes this gives k(k-1)/2 pairs: three classes give (0,1), (0,2) and (1,2).
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a + 1; b < k; ++b) pairs.emplace_back(a, b);

  const KernelFn kernel = settings.make();
  using Result = std::expected<SvcPairMachine, MlError>;
  std::vector<Result> solved = parallel::map<Result>(pairs.size(), [&](std::size_t p) -> Result {
    const auto [a, b] = pairs[p];
    std::vector<std::size_t> rows;
    rows.reserve(members[a].size() + members[b].size());
    // Merging keeps the pair's rows in training order. Members {0, 3} and {1, 4} give rows {0, 1,
    // 3, 4} with targets -1, +1, -1, +1, and a support position of 2 then maps back to training
    // row 3.
    std::merge(members[a].begin(), members[a].end(), members[b].begin(), members[b].end(), std::back_inserter(rows));
    std::vector<double> targets(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) targets[r] = class_of[rows[r]] == b ? 1.0 : -1.0;
    auto machine = solve_binary(gather_rows(x, rows), targets, c, tol, max_iter, kernel);
    if (!machine) return std::unexpected(std::move(machine.error()));
    SvcPairMachine out{a, b, {}, std::move(machine->dual_coef), machine->intercept};
    out.support.reserve(machine->support.size());
    for (const std::size_t r : machine->support) out.support.push_back(rows[r]);  // training index for now
    return out;
  });
  for (auto& r : solved)
    if (!r) return std::unexpected(std::move(r.error()));

  KernelSvmModel model;
  // The union of all machines' support rows becomes the model's list, each row stored once. If
  // rows 1, 4 and 7 are used, their positions are 0, 1 and 2, and a machine supported by {4, 7}
  // ends up with {1, 2}.
  std::vector<char> used(y.size(), 0);
  for (auto& r : solved)
    for (const std::size_t i : r->support) used[i] = 1;
  std::vector<std::size_t> position(y.size(), 0);
  for (std::size_t i = 0; i < y.size(); ++i)
    if (used[i]) {
      position[i] = model.support.size();
      model.support.push_back(i);
    }
  model.n_support.assign(k, 0);
  // A row counts once here however many machines use it, so these counts can add up to less than
  // the machines' support sizes together.
  for (const std::size_t i : model.support) ++model.n_support[class_of[i]];
  for (auto& r : solved) {
    for (std::size_t& s : r->support) s = position[s];
    model.pairs.push_back(std::move(*r));
  }
  // The rows must be gathered in the order of model.support, because the machines now refer to
  // them by position in that list.
  model.support_vectors = gather_rows(x, model.support);
  model.support_columns = SampleColumns(model.support_vectors);
  model.classes = std::move(classes);
  model.n_features = x.cols;
  model.kernel = settings;
  return model;
}

}  // namespace

std::expected<KernelSvmModel, MlError> fit(const SVC& config, MatrixView x, VectorView y) {
  if (auto ok = check_data(x, y); !ok) return std::unexpected(ok.error());
  // The negated comparison turns away a NaN as well as zero and negative values.
  if (!(config.C > 0)) return std::unexpected(MlError::invalid_parameter("C", "must be > 0"));
  std::vector<double> classes = distinct_labels(y);
  if (classes.size() < 2) return std::unexpected(MlError::invalid_input("SVC requires at least 2 classes"));
  auto gamma = resolve_gamma(config.gamma, x.cols, false);
  if (!gamma) return std::unexpected(std::move(gamma.error()));
  const KernelSettings settings{config.kernel, *gamma, config.coef0, config.degree};
  const Matrix data = Matrix::copy_of(x);
  const std::vector<double> labels = copy_of(y);
  if (classes.size() == 2)
    return fit_binary(data, labels, std::move(classes), config.C, config.tol, config.max_iter, settings);
  return fit_pairs(data, labels, std::move(classes), config.C, config.tol, config.max_iter, settings);
}

std::expected<KernelSvmModel, MlError> fit(const NuSVC& config, MatrixView x, VectorView y) {
  if (auto ok = check_data(x, y); !ok) return std::unexpected(ok.error());
  if (!(config.nu > 0 && config.nu <= 1)) return std::unexpected(MlError::invalid_parameter("nu", "must be in (0, 1]"));
  std::vector<double> classes = distinct_labels(y);
  if (classes.size() < 2) return std::unexpected(MlError::invalid_input("NuSVC requires at least 2 classes"));
  if (classes.size() > 2)
    return std::unexpected(MlError::invalid_input("NuSVC supports binary classification only (found " +
                                                  std::to_string(classes.size()) +
                                                  " classes). Use OneVsRestClassifier(NuSVC) for multi-class."));
  auto gamma = resolve_gamma(config.gamma, x.cols, false);
  if (!gamma) return std::unexpected(std::move(gamma.error()));
  const std::vector<double> labels = copy_of(y);
  std::size_t n_pos = 0;
  // This is the same test fit_binary uses for its targets, so n_pos is the number of rows that
  // will be trained as +1.
  for (const double v : labels)
    if (std::abs(v - classes[1]) < kSameLabel) ++n_pos;
  const std::size_t m = std::min(n_pos, labels.size() - n_pos);
  // With 10 labels, 3 of them in the smaller class, the limit is 0.6. A nu of 0.5 passes and gives
  // C = 1/(0.5·3), about 0.667, while a nu of 0.7 is refused.
  const double max_nu = 2.0 * static_cast<double>(m) / static_cast<double>(labels.size());
  if (max_nu < config.nu)
    return std::unexpected(MlError::invalid_parameter(
        "nu", "nu=" + number_text(config.nu) + " is infeasible for this data (max feasible nu=" +
                  fixed_text(max_nu, 4) + ")"));
  // The check above has already ruled out m = 0, as max_nu would be 0. The floor matters for a
  // tiny nu and caps C at 1e10.
  const double c = 1.0 / std::max(config.nu * static_cast<double>(m), 1e-10);
  const KernelSettings settings{config.kernel, *gamma, config.coef0, config.degree};
  return fit_binary(Matrix::copy_of(x), labels, std::move(classes), c, config.tol, config.max_iter, settings);
}

std::expected<std::vector<double>, MlError> KernelSvmModel::decision_function(MatrixView x) const {
  // With several classes the model's own dual_coef and intercept are unset, as each pair machine
  // holds its own.
  if (!pairs.empty())
    return std::unexpected(MlError::unsupported(
        "decision_function of an SVC with " + std::to_string(classes.size()) +
        " classes — use pair_decision_function"));
  return expand_kernel(kernel, support_vectors, dual_coef, intercept, n_features, x, &support_columns);
}

std::expected<Matrix, MlError> KernelSvmModel::pair_decision_function(MatrixView x) const {
  if (pairs.empty()) {
    auto values = decision_function(x);
    if (!values) return std::unexpected(std::move(values.error()));
    // One value per row: small beside the kernel expansion that produced it.
    return Matrix(x.rows, 1, MatrixStorage(values->begin(), values->end()));
  }
  if (auto ok = check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n_sv = support_vectors.rows;
  // The block holds x.rows × n_sv doubles at once, with row r starting at r·n_sv, so every machine
  // can reuse the same kernel values. 10,000 rows against 2,000 support vectors take 160 MB.
  const std::vector<double> block = kernel_block(kernel.make(), support_vectors, x, &support_columns);
  Matrix out(x.rows, pairs.size());
  // Chunks cover separate rows of out, so the workers write without a lock.
  parallel::for_each_chunk(x.rows, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const double* kr = block.data() + r * n_sv;
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        const SvcPairMachine& m = pairs[p];
        double sum = 0.0;
        for (std::size_t s = 0; s < m.support.size(); ++s) sum += m.dual_coef[s] * kr[m.support[s]];
        out(r, p) = m.intercept + sum;
      }
    }
  });
  return out;
}

std::expected<std::vector<double>, MlError> KernelSvmModel::predict(MatrixView x) const {
  if (pairs.empty()) {
    auto values = decision_function(x);
    if (!values) return std::unexpected(std::move(values.error()));
    // The decision values are overwritten in place by labels. A value of exactly 0 gives
    // classes[1].
    for (double& v : *values) v = v >= 0 ? classes[1] : classes[0];
    return values;
  }
  auto decisions = pair_decision_function(x);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  std::vector<double> out(x.rows);
  std::vector<std::size_t> votes(classes.size());
  for (std::size_t r = 0; r < x.rows; ++r) {
    std::fill(votes.begin(), votes.end(), 0);
    // With decisions 0.2 for (0,1), -0.5 for (0,2) and 0.1 for (1,2), the votes go to classes 1, 0
    // and 2. All three tie at one vote, and the strict comparison below keeps class 0.
    for (std::size_t p = 0; p < pairs.size(); ++p) ++votes[(*decisions)(r, p) >= 0 ? pairs[p].b : pairs[p].a];
    std::size_t best = 0;
    for (std::size_t c = 1; c < classes.size(); ++c)
      if (votes[c] > votes[best]) best = c;
    out[r] = classes[best];
  }
  return out;
}

}  // namespace rudivir::ml
