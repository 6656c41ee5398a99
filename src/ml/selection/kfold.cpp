#include "ml/selection/kfold.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string>

#include "ml/core/random.h"
#include "ml/selection/internal/index_order.h"

namespace rudivir::ml {

namespace {

std::unexpected<MlError> refuse(std::string text) { return std::unexpected(MlError::invalid_input(std::move(text))); }

std::string too_few_splits(std::size_t n_splits, std::size_t minimum) {
  return "n_splits must be >= " + std::to_string(minimum) + ", got " + std::to_string(n_splits);
}

// Sizes of n items cut into `parts` runs, the first n mod parts one longer.
std::size_t run_size(std::size_t n, std::size_t parts, std::size_t k) { return n / parts + (k < n % parts ? 1 : 0); }

}  // namespace

std::expected<Folds, MlError> KFold::split(std::size_t n) const {
  if (n_splits_ < 2) return refuse(too_few_splits(n_splits_, 2));
  if (n < n_splits_) {
    return refuse("n_splits (" + std::to_string(n_splits_) + ") > n_samples (" + std::to_string(n) + ")");
  }
  const std::vector<std::size_t> order = selection_internal::index_order(n, shuffle_, random_state_);
  Folds folds(n_splits_);
  std::size_t start = 0;
  for (std::size_t k = 0; k < n_splits_; ++k) {
    const std::size_t size = run_size(n, n_splits_, k);
    Fold& fold = folds[k];
    fold.test.assign(order.begin() + static_cast<std::ptrdiff_t>(start),
                     order.begin() + static_cast<std::ptrdiff_t>(start + size));
    fold.train.reserve(n - size);
    fold.train.insert(fold.train.end(), order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start));
    fold.train.insert(fold.train.end(), order.begin() + static_cast<std::ptrdiff_t>(start + size), order.end());
    start += size;
  }
  return folds;
}

std::expected<Folds, MlError> StratifiedKFold::split(std::span<const double> y) const {
  if (n_splits < 2) return refuse(too_few_splits(n_splits, 2));
  const std::size_t n = y.size();
  // Class key: the label truncated toward zero (NaN is 0, out-of-range values saturate).
  std::map<std::int64_t, std::vector<std::size_t>> classes;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = y[i];
    std::int64_t key = 0;
    if (v != v) {
      key = 0;
    } else if (v >= 9223372036854775807.0) {
      key = INT64_MAX;
    } else if (v <= -9223372036854775808.0) {
      key = INT64_MIN;
    } else {
      key = static_cast<std::int64_t>(v);
    }
    classes[key].push_back(i);
  }
  if (shuffle) {
    ChaChaRng rng = seeded_rng(random_state, kSplitterRounds);
    for (auto& [key, members] : classes) {
      for (std::size_t k = members.size(); k-- > 1;) {
        const double u = uniform01(rng);
        const std::size_t j = static_cast<std::size_t>(u * static_cast<double>(k + 1)) % (k + 1);
        std::swap(members[k], members[j]);
      }
    }
  }
  Folds folds(n_splits);
  for (const auto& [key, members] : classes) {
    const std::size_t c = members.size();
    if (c < n_splits) {
      return refuse("n_splits (" + std::to_string(n_splits) + ") > smallest class size (" + std::to_string(c) + ")");
    }
    std::size_t start = 0;
    for (std::size_t k = 0; k < n_splits; ++k) {
      const std::size_t size = run_size(c, n_splits, k);
      folds[k].test.insert(folds[k].test.end(), members.begin() + static_cast<std::ptrdiff_t>(start),
                           members.begin() + static_cast<std::ptrdiff_t>(start + size));
      start += size;
    }
  }
  std::vector<char> in_test(n, 0);
  for (Fold& fold : folds) {
    for (std::size_t i : fold.test) in_test[i] = 1;
    fold.train.reserve(n - fold.test.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!in_test[i]) fold.train.push_back(i);
    }
    for (std::size_t i : fold.test) in_test[i] = 0;
  }
  return folds;
}

std::expected<Folds, MlError> GroupKFold::split(std::size_t n, std::span<const std::int64_t> groups) const {
  if (n != groups.size()) {
    return refuse("n_samples != groups.len() (n_samples: " + std::to_string(n) +
                  ", groups.len(): " + std::to_string(groups.size()) + ")");
  }
  if (n_splits < 2) return refuse(too_few_splits(n_splits, 2));
  std::map<std::int64_t, std::size_t> sizes;  // ascending label order
  for (std::int64_t g : groups) ++sizes[g];
  if (sizes.size() < n_splits) {
    return refuse("n_splits (" + std::to_string(n_splits) + ") > n_unique_groups (" + std::to_string(sizes.size()) +
                  ")");
  }
  std::vector<std::pair<std::int64_t, std::size_t>> by_size(sizes.begin(), sizes.end());
  std::stable_sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> totals(n_splits, 0);
  std::map<std::int64_t, std::size_t> fold_of;
  for (const auto& [group, size] : by_size) {
    const std::size_t lightest =
        static_cast<std::size_t>(std::min_element(totals.begin(), totals.end()) - totals.begin());
    totals[lightest] += size;
    fold_of[group] = lightest;
  }
  std::vector<std::size_t> sample_fold(n);
  for (std::size_t i = 0; i < n; ++i) sample_fold[i] = fold_of[groups[i]];
  Folds folds(n_splits);
  for (std::size_t k = 0; k < n_splits; ++k) {
    for (std::size_t i = 0; i < n; ++i) (sample_fold[i] == k ? folds[k].test : folds[k].train).push_back(i);
  }
  return folds;
}

std::expected<Folds, MlError> TimeSeriesSplit::split(std::size_t n) const {
  const std::size_t k = n_splits;
  if (k == 0) return refuse(too_few_splits(k, 1));
  const std::size_t d = test_size ? *test_size : n / (k + 1);
  if (d == 0) return refuse("test_size must be >= 1");
  Folds folds;
  // Window i starts inside the data when (k - i) * d <= n: that is checked
  // before its start is computed, so no start wraps around, and the windows
  // that cannot fit are skipped without visiting each (k may be huge).
  const std::size_t fitting = n / d;
  for (std::size_t i = k > fitting ? k - fitting : 0; i < k; ++i) {
    const std::size_t windows = k - i;
    const std::size_t s = n - windows * d;
    const std::size_t e = s + d;
    const std::size_t gap_used = s > gap ? gap : 0;
    const std::size_t t = s - gap_used;
    const std::size_t b = max_train_size && t >= *max_train_size ? t - *max_train_size : 0;
    if (b >= t) continue;
    Fold fold;
    fold.train.resize(t - b);
    std::iota(fold.train.begin(), fold.train.end(), b);
    fold.test.resize(e - s);
    std::iota(fold.test.begin(), fold.test.end(), s);
    folds.push_back(std::move(fold));
  }
  return folds;
}

}  // namespace rudivir::ml
