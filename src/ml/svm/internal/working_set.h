// The working set of the classification solver: the maximal violating pair,
// found by one scan from index 0 that replaces a candidate only on a strictly
// better value (the lowest index wins a tie). I_up holds t with y_t > 0 and
// alpha_t < c − slack or y_t < 0 and alpha_t > slack, scored by the largest
// −y_t·G_t; I_low the mirror set, scored by the smallest.
//
// The solver keeps those scores v = −y∘G rather than the gradient G itself: with
// y_t = ±1 the two are the same numbers up to sign, and G_t += y_t·s becomes
// v_t −= s with the same rounding (negation is exact and rounding is symmetric).
// Only where a sum is exactly zero may the sign of that zero differ, which no
// comparison and no step of the solver can see.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace rudivir::ml::svm_internal {

struct WorkingPair {
  std::size_t i, j;  // n when the set is empty
  double up, low;    // their scores (−inf / +inf when empty)
};

// Which samples are in I_up and I_low, for coefficients the solver changes a few
// at a time: it refreshes each sample whose coefficient moved, and the scans read
// the sets instead of deriving them from y and alpha at every index. A sample's
// entry is an offset to add to its score: 0 for a member, −inf (I_up) or +inf
// (I_low) for the others, which no candidate can lose to. y and alpha are held
// by reference.
class WorkingSets {
 public:
  WorkingSets(std::span<const double> y, std::span<const double> alpha, double c, double slack);
  // Sample t's coefficient changed.
  void refresh(std::size_t t);

  std::size_t size() const { return y_.size(); }
  const double* up() const { return up_.data(); }
  const double* low() const { return low_.data(); }
  bool in_up(std::size_t t) const { return up_[t] == 0.0; }
  bool in_low(std::size_t t) const { return low_[t] == 0.0; }

 private:
  std::span<const double> y_, alpha_;
  double c_, slack_;
  std::vector<double> up_, low_;
};

// The plain ordered scan of the gradient G.
WorkingPair select_in_order(std::span<const double> y, std::span<const double> grad, std::span<const double> alpha,
                            double c, double slack);
// The same pair from the scores v = −y∘G, four indices at a time.
WorkingPair select_working_set(const WorkingSets& sets, std::span<const double> scores);
// v_k −= s_i·K_ik + s_j·K_jk for every k (ki, kj: n entries each), which is
// G_k += y_k·(s_i·K_ik + s_j·K_jk), then the pair of the updated scores. Long
// score vectors go a range per task, each range updated and scanned in one pass.
WorkingPair update_and_select(std::span<double> scores, double si, const double* ki, double sj, const double* kj,
                              const WorkingSets& sets);

}  // namespace rudivir::ml::svm_internal
