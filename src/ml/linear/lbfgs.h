// Limited-memory BFGS over a flat parameter vector: ten correction pairs, the
// two-loop recursion, and a backtracking (Armijo) line search of at most 21
// trials whose last trial is taken whatever its value. The gradient norm is the
// only convergence test.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace rudivir::ml {

// Returns the objective at w and writes its gradient (same length) to grad.
using LbfgsObjective = std::function<double(std::span<const double> w, std::span<double> grad)>;

enum class LbfgsNanTrial : std::uint8_t {
  Accept,  // a NaN trial value passes the decrease test (the comparison is false)
  Reject,  // a NaN trial value fails it (it is taken only as the 21st trial)
};

struct LbfgsResult {
  std::vector<double> w;
  std::uint64_t n_iter = 0;
};

// max_iter 0 returns w0 with n_iter 0; otherwise a start whose gradient norm is
// below tol returns w0 with n_iter 1.
LbfgsResult lbfgs_minimise(const LbfgsObjective& objective, std::vector<double> w0, std::uint64_t max_iter, double tol,
                           LbfgsNanTrial nan_trial = LbfgsNanTrial::Accept);

// The two-loop direction −H·g from the history (oldest pair first); −g without pairs.
struct LbfgsPair {
  std::vector<double> s;
  std::vector<double> y;
  double rho = 0.0;
};
std::vector<double> lbfgs_direction(std::span<const double> g, std::span<const LbfgsPair> history);

}  // namespace rudivir::ml
