// Coordinate descent in Gram form: the sweeps of coordinate_descent on X'·X,
// X'·y and y'·y instead of X and y, for tall designs and for callers that form
// those sums without materialising X.
#pragma once

#include <cstddef>
#include <optional>

#include "ml/linalg/internal/gram.h"
#include "ml/linalg/solvers.h"

namespace rudivir::ml::internal {

// Whether coordinate_descent sweeps X'·X for an n×p X.
bool gram_form(std::size_t n, std::size_t p);

// coordinate_descent's result for the X and y whose gram_sums are `sums` and
// whose y'·y is yy; the arguments are checked by the caller.
CoordinateDescentResult gram_descent(const GramSums& sums, double yy, std::size_t max_iter,
                                     std::optional<VectorView> initial, double alpha, double l1_ratio, double tol);

}  // namespace rudivir::ml::internal
