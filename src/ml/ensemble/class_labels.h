// The classes of an ensemble classifier: the exact training labels. Two labels are
// one class when their 64-bit patterns are equal (0.0 and -0.0 are two), and
// classes are ordered by that pattern read as an unsigned integer: non-negative
// labels ascending, then negative labels by increasing magnitude.
//
// Member CART trees predict whole numbers (they truncate labels), so a tree's
// prediction votes for the first class whose label, truncated toward zero to a
// 64-bit integer, equals it: whole-number labels keep their own class, and a
// class such as 0.5 still receives the votes of a tree predicting 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml {

class ClassLabels {
 public:
  static constexpr std::size_t kNoClass = static_cast<std::size_t>(-1);

  ClassLabels() = default;
  static ClassLabels of(VectorView y);
  // The classes of y and each sample's class index in `codes`, from one reading
  // of y: every code names a class even when y changes meanwhile.
  static ClassLabels of(VectorView y, std::vector<std::size_t>& codes);

  std::span<const double> values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  double operator[](std::size_t k) const { return values_[k]; }

  // The class whose pattern equals `label`, or kNoClass.
  std::size_t exact_index(double label) const;
  // The class a member tree's prediction votes for, or kNoClass.
  std::size_t tree_vote(double prediction) const;

  friend bool operator==(const ClassLabels& a, const ClassLabels& b) { return a.patterns_ == b.patterns_; }

 private:
  static ClassLabels of_patterns(std::vector<std::uint64_t> patterns);

  std::vector<double> values_;
  std::vector<std::uint64_t> patterns_;
  // (truncated label, first class with it), ascending.
  std::vector<std::pair<std::int64_t, std::size_t>> truncated_;
};

// The position of the largest entry, the later one winning ties (so a row of
// zeros, or of NaN, gives the last class).
std::size_t last_argmax(std::span<const double> shares);

// The share of positions (over the shorter of the two) where the prediction lies
// within 1e-10 of the target, divided by the number of targets.
double accuracy(std::span<const double> predictions, VectorView y);

}  // namespace rudivir::ml
