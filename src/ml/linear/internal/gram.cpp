#include "ml/linear/internal/gram.h"

#include "ml/linalg/internal/gram.h"

namespace rudivir::ml::linear_internal {

Gram gram_of(const PreparedRows& prep) {
  internal::GramSums sums = internal::gram_sums(prep.view(), prep.target());
  return {std::move(sums.xtx), std::move(sums.xty)};
}

}  // namespace rudivir::ml::linear_internal
