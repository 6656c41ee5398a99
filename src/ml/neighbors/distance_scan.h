// Squared Euclidean distances from query rows to a fixed set of rows, for searches
// that look at every row. The rows are kept in blocks of eight, feature-major
// inside a block (zero-padded), so a scan computes eight distances side by side.
// Each pair's squared differences are summed in feature order, one lane per pair,
// so a value has the same bits as the plain loop over the pair's features gives,
// whatever the tiling or the instruction set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <type_traits>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {

// The squared distances from one query row to the rows [first, first + count).
struct DistanceTile {
  std::size_t query = 0;  // the query's row in the matrix being scanned
  std::size_t first = 0;
  std::size_t count = 0;
  const double* squared = nullptr;
};

class DistanceScan {
 public:
  DistanceScan() = default;
  // The rows of x, laid out on the pool.
  static DistanceScan of(MatrixView x);
  // The same, failing as check_finite does when a value is not finite: the check
  // made in the same pass over x.
  static std::expected<DistanceScan, MlError> of_finite(MatrixView x);

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }

  // visit(const DistanceTile&) for every query row of [begin, end) of x (cols()
  // wide): each query meets the rows in ascending order, in tiles; the queries run
  // in groups, so the calls of different queries interleave. On the calling thread.
  template <typename Visit>
  void scan(MatrixView x, std::size_t begin, std::size_t end, Visit&& visit) const {
    using V = std::remove_reference_t<Visit>;
    scan_with(x, begin, end, const_cast<void*>(static_cast<const void*>(&visit)),
              [](void* context, const DistanceTile& tile) { (*static_cast<V*>(context))(tile); });
  }

 private:
  // Sizes the blocks and lays x out in them; true when a value is not finite.
  bool lay_out_rows(MatrixView x);
  void scan_with(MatrixView x, std::size_t begin, std::size_t end, void* context,
                 void (*visit)(void*, const DistanceTile&)) const;

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double, UninitializedAllocator<double>> blocks_;
};

// Offers a candidate to the `keep` least seen so far, held as a max-heap in `less`
// order; std::sort_heap with `less` then lists them ascending. With a strict total
// order (ties broken by row) the result does not depend on the order of the offers.
template <typename T, typename Less>
void offer_to_heap(std::vector<T>& heap, std::size_t keep, const T& candidate, Less less) {
  if (heap.size() < keep) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), less);
  } else if (keep > 0 && less(candidate, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), less);
    heap.back() = candidate;
    std::push_heap(heap.begin(), heap.end(), less);
  }
}

}  // namespace rudivir::ml
