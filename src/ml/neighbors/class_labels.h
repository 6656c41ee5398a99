// The class lists of the neighbour and centroid classifiers: the distinct targets,
// and the integer labels the k-nearest and radius classifiers vote with.
#pragma once

#include <cstdint>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml {

// The targets sorted with NaN last, runs of equal values reduced to one (-0 and +0
// are one value; each NaN is its own).
std::vector<double> distinct_sorted(VectorView y);

// The integer classes the training targets vote for.
struct VoteLabels {
  std::vector<std::int64_t> labels;  // ascending, distinct
  std::vector<std::uint32_t> code;   // per training row, its index in labels
};

// The truncated targets' labels, where `classes` are distinct_sorted(y) of the
// same values: y is read again, so it must be a buffer nobody else writes (the
// fit's own copy), or a code could fall outside the table.
VoteLabels vote_labels(VectorView y, const std::vector<double>& classes);

}  // namespace rudivir::ml
