// The index list 0 .. n-1 that KFold and train_test_split cut, shuffled first
// (8-round ChaCha, from the seed or, without one, from fresh entropy) when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "ml/core/random.h"

namespace rudivir::ml::selection_internal {

inline std::vector<std::size_t> index_order(std::size_t n, bool shuffle, std::optional<std::uint64_t> random_state) {
  if (shuffle) {
    ChaChaRng rng = seeded_rng(random_state, kSplitterRounds);
    return shuffled_indices(n, rng);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

}  // namespace rudivir::ml::selection_internal
