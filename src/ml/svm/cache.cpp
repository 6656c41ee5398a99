#include "ml/svm/cache.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "ml/core/parallel.h"

namespace rudivir::ml {

std::size_t kernel_cache_capacity(std::size_t n_samples) {
  std::size_t rows = std::min<std::size_t>(std::max<std::size_t>(n_samples, 2), 512);
  constexpr std::size_t budget = std::size_t(1) << 30;
  const std::size_t row_bytes = std::max<std::size_t>(n_samples, 1) * sizeof(double);
  rows = std::min(rows, budget / row_bytes);
  return std::max<std::size_t>(rows, 2);
}

std::expected<KernelCache, std::string> KernelCache::create(std::size_t capacity) {
  if (capacity == 0) return std::unexpected(std::string("KernelCache capacity must be > 0"));
  return KernelCache(capacity);
}

KernelCache::KernelCache(std::size_t capacity) : capacity_(capacity) { rows_.reserve(capacity); }

const KernelRow* KernelCache::get(std::size_t index) {
  const auto it = rows_.find(index);
  if (it == rows_.end()) return nullptr;
  recency_.splice(recency_.end(), recency_, it->second.place);
  return &it->second.row;
}

void KernelCache::insert(std::size_t index, std::vector<double> row) { store(index, KernelRow(row.begin(), row.end())); }

KernelRow& KernelCache::store(std::size_t index, KernelRow row) {
  if (const auto it = rows_.find(index); it != rows_.end()) {
    recency_.splice(recency_.end(), recency_, it->second.place);
    it->second.row = std::move(row);
    return it->second.row;
  }
  if (rows_.size() >= capacity_ && !recency_.empty()) {
    rows_.erase(recency_.front());
    recency_.pop_front();
  }
  recency_.push_back(index);
  Entry& entry = rows_[index];
  entry.row = std::move(row);
  entry.place = std::prev(recency_.end());
  return entry.row;
}

KernelRow KernelCache::take_least_recent() {
  if (rows_.size() < capacity_ || recency_.empty()) return {};
  const auto it = rows_.find(recency_.front());
  KernelRow row = std::move(it->second.row);
  rows_.erase(it);
  recency_.pop_front();
  return row;
}

namespace {

// Entries are independent, so splitting the row over the pool changes no bit.
template <typename Entry>
void fill_row(std::vector<double>& out, std::size_t n, std::size_t d, Entry&& entry) {
  const std::size_t cost = n * (d + 1);
  if (cost < 32768) {
    for (std::size_t j = 0; j < n; ++j) out[j] = entry(j);
    return;
  }
  parallel::for_each_chunk(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) out[j] = entry(j);
  });
}

}  // namespace

std::vector<double> compute_kernel_row(const Matrix& x, std::size_t i, const KernelFn& kernel) {
  std::vector<double> out(x.rows);
  const auto a = x.row(i);
  fill_row(out, x.rows, x.cols, [&](std::size_t j) { return kernel.evaluate(a, x.row(j)); });
  return out;
}

std::vector<double> KernelCache::row(const Matrix& x, std::size_t i, const KernelFn& kernel) {
  if (const auto* hit = get(i)) return {hit->begin(), hit->end()};
  std::vector<double> out = compute_kernel_row(x, i, kernel);
  insert(i, out);
  return out;
}

const KernelRow& KernelCache::fetch(const SampleColumns& x, std::size_t i, const KernelFn& kernel) {
  if (const auto* hit = get(i)) return *hit;
  x.sample(i, sample_);
  // A full cache gives up its least recently used row first, and the new row is
  // written over that one's storage: no allocation once the cache is full (and
  // a new row is not zeroed first).
  KernelRow out = take_least_recent();
  out.resize(x.size());
  kernel.evaluate_all(sample_.data(), x, out.data());
  return store(i, std::move(out));
}

void KernelCache::fetch_all(const SampleColumns& x, std::span<const std::size_t> indices, const KernelFn& kernel) {
  // The rows not stored now, each once, in the order of their first fetch: when
  // they all fit beside the stored ones, so that none is evicted (and the rows
  // computed at once stay within the cache's bound).
  std::vector<std::size_t> missing;
  if (rows_.size() + indices.size() <= capacity_) {
    for (const std::size_t i : indices)
      if (peek(i) == nullptr && std::find(missing.begin(), missing.end(), i) == missing.end()) missing.push_back(i);
  }
  std::vector<KernelRow> computed(missing.size());
  // A row a task: each entry is its own sum, so no bit depends on who computes it.
  const std::size_t work = missing.size() * x.size() * (x.features() + 1);
  parallel::for_each_if(missing.size() > 1 && work >= 65536, missing.size(), [&](std::size_t k) {
    std::vector<double> sample;
    x.sample(missing[k], sample);
    computed[k].resize(x.size());
    kernel.evaluate_samples(sample.data(), x, 0, x.size(), computed[k].data());
  });
  std::size_t next = 0;
  for (const std::size_t i : indices) {
    if (get(i) != nullptr) continue;
    if (next < missing.size() && missing[next] == i) {
      store(i, std::move(computed[next++]));
    } else {
      // A list that does not fit beside the stored rows: in turn.
      fetch(x, i, kernel);
    }
  }
}

std::vector<double> KernelCache::row(MatrixView x, std::size_t i, const KernelFn& kernel) {
  if (const auto* hit = get(i)) return {hit->begin(), hit->end()};
  std::vector<double> out(x.rows);
  const VectorView a = row_of(x, i);
  fill_row(out, x.rows, x.cols, [&](std::size_t j) { return kernel.evaluate(a, row_of(x, j)); });
  insert(i, out);
  return out;
}

}  // namespace rudivir::ml
