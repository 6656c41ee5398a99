// KernelCache: the bounded least-recently-used store of kernel-matrix rows that a
// kernel solver owns for one run. Rows are handed out as copies (the solvers'
// fetch excepted), so evictions never touch a row a caller holds, and a
// recomputed row is bit-identical to the evicted one: no result depends on the
// capacity.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ml/core/matrix.h"
#include "ml/core/uninitialized_allocator.h"
#include "ml/svm/kernel.h"

namespace rudivir::ml {

// A stored kernel row: written in full by its kernel before it is read, so it
// is not zeroed first.
using KernelRow = std::vector<double, UninitializedAllocator<double>>;

// min(max(n, 2), 512) rows, further bounded so the rows stay under 1 GiB (never
// fewer than 2).
std::size_t kernel_cache_capacity(std::size_t n_samples);

class KernelCache {
 public:
  // Capacity 0 is refused with "KernelCache capacity must be > 0".
  static std::expected<KernelCache, std::string> create(std::size_t capacity);

  // The stored row, moved to the most recently used place; null on a miss (the
  // recency order is then unchanged).
  const KernelRow* get(std::size_t index);
  // The stored row without moving it in the recency order; null on a miss.
  const KernelRow* peek(std::size_t index) const {
    const auto it = rows_.find(index);
    return it == rows_.end() ? nullptr : &it->second.row;
  }
  // Replaces a present row without evicting; otherwise evicts the least recently
  // used row when full.
  void insert(std::size_t index, std::vector<double> row);
  // Row i of the kernel matrix of x (i < x.rows): a copy of the cached row, or
  // computed (entries may be computed on the pool) and cached.
  std::vector<double> row(MatrixView x, std::size_t i, const KernelFn& kernel);
  // The same for a contiguous row-major matrix, without the strided reads.
  std::vector<double> row(const Matrix& x, std::size_t i, const KernelFn& kernel);
  // Row i of the kernel matrix of the samples, the solvers' form: the stored row
  // itself, valid until a later fetch evicts it. The row fetched last is the most
  // recently used and a capacity is at least 2, so it survives the next fetch.
  const KernelRow& fetch(const SampleColumns& x, std::size_t i, const KernelFn& kernel);
  // fetch of each of `indices` in turn, with the rows not stored yet computed
  // side by side on the pool when the list fits beside the stored rows: the same
  // rows and the same recency order. The rows stay valid until a later fetch
  // evicts them.
  void fetch_all(const SampleColumns& x, std::span<const std::size_t> indices, const KernelFn& kernel);

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return rows_.size(); }
  // Least recently used first.
  std::deque<std::size_t> recency() const { return {recency_.begin(), recency_.end()}; }

 private:
  explicit KernelCache(std::size_t capacity);
  KernelRow& store(std::size_t index, KernelRow row);
  // When full, evicts the least recently used row and hands over its storage;
  // otherwise an empty vector.
  KernelRow take_least_recent();

  std::size_t capacity_;
  // Each row knows its place in the recency list, so a use moves it to the back
  // without scanning the list.
  struct Entry {
    KernelRow row;
    std::list<std::size_t>::iterator place;
  };
  std::unordered_map<std::size_t, Entry> rows_;
  std::list<std::size_t> recency_;
  std::vector<double> sample_;  // the fetched sample's features
};

// Row i of the kernel matrix of a row-major matrix, computed directly.
std::vector<double> compute_kernel_row(const Matrix& x, std::size_t i, const KernelFn& kernel);

}  // namespace rudivir::ml
