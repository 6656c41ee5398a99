/*
 * Minimises a function from its values and gradients alone. Each pass turns the gradient and the
 * stored pairs into a direction, backtracks along it, and records the accepted step with its
 * gradient change for later passes.
 */
#include "ml/linear/lbfgs.h"

#include <cmath>

namespace rudivir::ml {
namespace {

constexpr std::size_t kHistory = 10;
constexpr int kTrials = 21;

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

std::vector<double> lbfgs_direction(std::span<const double> g, std::span<const LbfgsPair> history) {
  std::vector<double> q(g.begin(), g.end());
  const std::size_t k = history.size();
  std::vector<double> a(k);
  // Newest pair to oldest; each a[i] is kept for the second loop, which runs the opposite way.
  for (std::size_t i = k; i-- > 0;) {
    a[i] = history[i].rho * dot(history[i].s, q);
    for (std::size_t j = 0; j < q.size(); ++j) q[j] -= a[i] * history[i].y[j];
  }
  if (k > 0) {
    const LbfgsPair& newest = history[k - 1];
    // Scales by an inverse curvature estimate: s = 2, y = 4 give 8/16 = 0.5.
    const double gamma = dot(newest.s, newest.y) / dot(newest.y, newest.y);
    for (double& v : q) v *= gamma;
    for (std::size_t i = 0; i < k; ++i) {
      const double beta = history[i].rho * dot(history[i].y, q);
      for (std::size_t j = 0; j < q.size(); ++j) q[j] += (a[i] - beta) * history[i].s[j];
    }
  }
  for (double& v : q) v = -v;
  return q;
}

LbfgsResult lbfgs_minimise(const LbfgsObjective& objective, std::vector<double> w0, std::uint64_t max_iter, double tol,
                           LbfgsNanTrial nan_trial) {
  LbfgsResult result;
  result.w = std::move(w0);
  if (max_iter == 0) return result;
  const std::size_t d = result.w.size();
  std::vector<double>& w = result.w;
  std::vector<double> g(d), trial(d), trial_g(d);
  double f = objective(w, g);
  std::vector<LbfgsPair> history;
  history.reserve(kHistory);
  for (;;) {
    ++result.n_iter;
    // With tol 0 this never holds, so max_iter ends the loop.
    if (std::sqrt(dot(g, g)) < tol) break;
    const std::vector<double> direction = lbfgs_direction(g, history);
    const double dg = dot(direction, g);
    double step = 1.0;
    double trial_f = 0.0;
    for (int t = 0; t < kTrials; ++t) {
      for (std::size_t j = 0; j < d; ++j) trial[j] = w[j] + step * direction[j];
      trial_f = objective(trial, trial_g);
      const double bound = f + 1e-4 * step * dg;
      const bool rejected = nan_trial == LbfgsNanTrial::Reject ? !(trial_f <= bound) : trial_f > bound;
      // Leaving before the halving keeps trial and trial_g matched to the step; the 21st trial
      // uses 2^-20.
      if (!rejected || t == kTrials - 1) break;
      step *= 0.5;
    }
    LbfgsPair pair;
    pair.s.resize(d);
    pair.y.resize(d);
    for (std::size_t j = 0; j < d; ++j) {
      pair.s[j] = trial[j] - w[j];
      pair.y[j] = trial_g[j] - g[j];
    }
    const double sy = dot(pair.s, pair.y);
    // Tiny, negative or NaN curvature adds no pair, which keeps rho from being negative or
    // dividing by zero; the step itself is still taken.
    if (sy > 1e-15) {
      pair.rho = 1.0 / sy;
      if (history.size() == kHistory) history.erase(history.begin());
      history.push_back(std::move(pair));
    }
    // Swapped only after the pair has read the old w and g; the next trial overwrites the buffers.
    w.swap(trial);
    g.swap(trial_g);
    f = trial_f;
    if (result.n_iter == max_iter) break;
  }
  return result;
}

}  // namespace rudivir::ml
