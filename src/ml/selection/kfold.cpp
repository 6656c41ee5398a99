/*
 * Cuts sample indices into training and test sets in four ways: plain runs, runs within each
 * class, whole groups, and windows over time. Each splitter first computes a compact form
 * (offsets, test lists, a fold number per sample, or window bounds), and its split method expands
 * that into explicit index lists. The checks on the input sit in the compact step, so split only
 * passes their errors on. No state survives a call; where shuffling is asked for, the generator is
 * made inside the call.
 */
#include "ml/selection/kfold.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"
#include "ml/selection/internal/key_classes.h"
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

// Bounds are running sums of the run sizes: 10 samples in 3 folds give sizes 4, 3, 3 and bounds 0,
// 4, 7, 10. Refusing n below n_splits keeps each run at one sample or more.
std::expected<FoldRuns, MlError> KFold::runs(std::size_t n) const {
  if (n_splits_ < 2) return refuse(too_few_splits(n_splits_, 2));
  if (n < n_splits_) {
    return refuse("n_splits (" + std::to_string(n_splits_) + ") > n_samples (" + std::to_string(n) + ")");
  }
  FoldRuns runs{selection_internal::index_order(n, shuffle_, random_state_), {}};
  runs.bounds.reserve(n_splits_ + 1);
  runs.bounds.push_back(0);
  for (std::size_t k = 0; k < n_splits_; ++k) runs.bounds.push_back(runs.bounds.back() + run_size(n, n_splits_, k));
  return runs;
}

std::expected<Folds, MlError> KFold::split(std::size_t n) const {
  auto runs = this->runs(n);
  if (!runs) return std::unexpected(std::move(runs.error()));
  const std::vector<std::size_t>& order = runs->order;
  Folds folds(n_splits_);
  for (std::size_t k = 0; k < n_splits_; ++k) {
    const auto start = static_cast<std::ptrdiff_t>(runs->bounds[k]);
    const auto end = static_cast<std::ptrdiff_t>(runs->bounds[k + 1]);
    Fold& fold = folds[k];
    fold.test.assign(order.begin() + start, order.begin() + end);
    fold.train.reserve(n - fold.test.size());
    // Training is what lies before the test run, then what lies after it, so a shuffled order
    // stays shuffled here. For 5 unshuffled samples in 2 folds, fold 1 tests 3, 4 and trains on 0,
    // 1, 2.
    fold.train.insert(fold.train.end(), order.begin(), order.begin() + start);
    fold.train.insert(fold.train.end(), order.begin() + end, order.end());
  }
  return folds;
}

std::expected<std::vector<std::vector<std::size_t>>, MlError> StratifiedKFold::tests(std::span<const double> y) const {
  if (n_splits < 2) return refuse(too_few_splits(n_splits, 2));
  const std::size_t n = y.size();
  // Class key: the label truncated toward zero (NaN is 0, out-of-range values saturate).
  std::vector<std::int64_t> keys(n);
  // Truncation merges labels with the same whole part: 0.4 and -0.7 both fall in class 0.
  for (std::size_t i = 0; i < n; ++i) keys[i] = saturating_cast<std::int64_t>(y[i]);
  const selection_internal::KeyClasses classes = selection_internal::key_classes(keys);
  const std::size_t count = classes.sizes.size();
  // The members of every class in sample order, class after class in key order.
  std::vector<std::size_t> start(count + 1, 0);
  // Prefix sums: class sizes 3 and 2 give start 0, 3, 5, so class c owns members[start[c], start[c
  // + 1]).
  for (std::size_t c = 0; c < count; ++c) start[c + 1] = start[c] + classes.sizes[c];
  std::vector<std::size_t> members(n);
  {
    // The write cursors are a copy because start is needed intact for the shuffle and the cutting
    // below.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) members[next[classes.of[i]]++] = i;
  }
  if (shuffle) {
    // One generator serves the classes in key order, so the draws a class receives depend on the
    // sizes of the classes before it. Reordering this loop would change the folds of a given seed.
    ChaChaRng rng = seeded_rng(random_state, kSplitterRounds);
    for (std::size_t c = 0; c < count; ++c) {
      std::size_t* run = members.data() + start[c];
      // A Fisher-Yates shuffle from the back, confined to this class's run: k goes from size - 1
      // down to 1, and a class of one takes no draw.
      for (std::size_t k = classes.sizes[c]; k-- > 1;) {
        const double u = uniform01(rng);
        // Scales u to an index in 0 .. k, as u 0.5 with k 4 gives 2; the modulo holds j inside the
        // run whatever the product rounds to.
        const std::size_t j = static_cast<std::size_t>(u * static_cast<double>(k + 1)) % (k + 1);
        std::swap(run[k], run[j]);
      }
    }
  }
  std::vector<std::vector<std::size_t>> tests(n_splits);
  for (std::size_t k = 0; k < n_splits; ++k) {
    std::size_t size = 0;
    for (const std::size_t c : classes.sizes) size += run_size(c, n_splits, k);
    tests[k].reserve(size);
  }
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t size_of_class = classes.sizes[c];
    // With at least n_splits members, a class puts one or more samples in each test fold.
    if (size_of_class < n_splits) {
      return refuse("n_splits (" + std::to_string(n_splits) + ") > smallest class size (" +
                    std::to_string(size_of_class) + ")");
    }
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(start[c]);
    std::size_t offset = 0;
    for (std::size_t k = 0; k < n_splits; ++k) {
      const std::size_t size = run_size(size_of_class, n_splits, k);
      // Test lists grow class by class, so they need not ascend: labels 0, 1, 0, 1, 0 in 2 folds,
      // unshuffled, give tests {0, 2, 1} and {4, 3}.
      tests[k].insert(tests[k].end(), first + static_cast<std::ptrdiff_t>(offset),
                      first + static_cast<std::ptrdiff_t>(offset + size));
      offset += size;
    }
  }
  return tests;
}

std::expected<Folds, MlError> StratifiedKFold::split(std::span<const double> y) const {
  auto tests = this->tests(y);
  if (!tests) return std::unexpected(std::move(tests.error()));
  const std::size_t n = y.size();
  Folds folds(n_splits);
  // One flag array serves all folds; each fold must clear its own marks at the end, or its test
  // samples would be missing from later training lists.
  std::vector<char> in_test(n, 0);
  for (std::size_t k = 0; k < n_splits; ++k) {
    Fold& fold = folds[k];
    fold.test = std::move((*tests)[k]);
    for (std::size_t i : fold.test) in_test[i] = 1;
    fold.train.reserve(n - fold.test.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!in_test[i]) fold.train.push_back(i);
    }
    for (std::size_t i : fold.test) in_test[i] = 0;
  }
  return folds;
}

std::expected<std::vector<std::size_t>, MlError> GroupKFold::assign(std::size_t n,
                                                                    std::span<const std::int64_t> groups) const {
  if (n != groups.size()) {
    return refuse("n_samples != groups.len() (n_samples: " + std::to_string(n) +
                  ", groups.len(): " + std::to_string(groups.size()) + ")");
  }
  if (n_splits < 2) return refuse(too_few_splits(n_splits, 2));
  selection_internal::KeyClasses groups_of = selection_internal::key_classes(groups);
  const std::vector<std::size_t>& sizes = groups_of.sizes;
  if (sizes.size() < n_splits) {
    return refuse("n_splits (" + std::to_string(n_splits) + ") > n_unique_groups (" + std::to_string(sizes.size()) +
                  ")");
  }
  // Largest groups first, ties in ascending label order (the order of the numbers).
  std::vector<std::size_t> by_size(sizes.size());
  std::iota(by_size.begin(), by_size.end(), std::size_t{0});
  // The sort must be stable to keep tied groups in label order. Sizes 5, 4, 3, 3 over two folds go
  // to folds 0, 1, 1, 0, for totals of 8 and 7.
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::size_t> totals(n_splits, 0);
  std::vector<std::size_t> fold_of(sizes.size());
  for (std::size_t id : by_size) {
    // min_element returns the first minimum, so ties go to the lower fold. Groups are never empty,
    // so the first n_splits of them each take a fold that is still empty.
    const std::size_t lightest =
        static_cast<std::size_t>(std::min_element(totals.begin(), totals.end()) - totals.begin());
    totals[lightest] += sizes[id];
    fold_of[id] = lightest;
  }
  // Only the per-item numbers are moved out; sizes still refers to a live member. The loop then
  // replaces each group number with its fold in place.
  std::vector<std::size_t> sample_fold = std::move(groups_of.of);
  for (std::size_t& id : sample_fold) id = fold_of[id];
  return sample_fold;
}

std::expected<Folds, MlError> GroupKFold::split(std::size_t n, std::span<const std::int64_t> groups) const {
  auto assigned = assign(n, groups);
  if (!assigned) return std::unexpected(std::move(assigned.error()));
  Folds folds(n_splits);
  for (std::size_t k = 0; k < n_splits; ++k) {
    for (std::size_t i = 0; i < n; ++i) ((*assigned)[i] == k ? folds[k].test : folds[k].train).push_back(i);
  }
  return folds;
}

std::expected<std::vector<Window>, MlError> TimeSeriesSplit::windows(std::size_t n) const {
  const std::size_t k = n_splits;
  if (k == 0) return refuse(too_few_splits(k, 1));
  // By default the data is cut into k + 1 parts, the first left for training: 10 samples and 3
  // splits give d = 2 and tests starting at 4, 6 and 8. Too few samples make d zero, which is
  // refused before it is used as a divisor.
  const std::size_t d = test_size ? *test_size : n / (k + 1);
  if (d == 0) return refuse("test_size must be >= 1");
  std::vector<Window> out;
  // Window i starts inside the data when (k - i) * d <= n: that is checked
  // before its start is computed, so no start wraps around, and the windows
  // that cannot fit are skipped without visiting each (k may be huge).
  const std::size_t fitting = n / d;
  // With n 10, d 3 and k 5 only three windows fit, so i starts at 2 and the tests start at 1, 4
  // and 7.
  for (std::size_t i = k > fitting ? k - fitting : 0; i < k; ++i) {
    const std::size_t windows = k - i;
    const std::size_t s = n - windows * d;
    const std::size_t e = s + d;
    const std::size_t gap_used = s > gap ? gap : 0;
    const std::size_t t = s - gap_used;
    // Comparing before subtracting avoids wrapping: t 6 with a limit of 4 trains from 2, while t 3
    // trains from 0.
    const std::size_t b = max_train_size && t >= *max_train_size ? t - *max_train_size : 0;
    // Reached when the test starts at sample 0 or max_train_size is 0. The result can therefore
    // hold fewer than n_splits windows, even none.
    if (b >= t) continue;
    out.push_back({b, t, s, e});
  }
  return out;
}

std::expected<Folds, MlError> TimeSeriesSplit::split(std::size_t n) const {
  auto windows = this->windows(n);
  if (!windows) return std::unexpected(std::move(windows.error()));
  Folds folds;
  folds.reserve(windows->size());
  for (const Window& w : *windows) {
    Fold fold;
    fold.train.resize(w.train_end - w.train_begin);
    std::iota(fold.train.begin(), fold.train.end(), w.train_begin);
    fold.test.resize(w.test_end - w.test_begin);
    std::iota(fold.test.begin(), fold.test.end(), w.test_begin);
    folds.push_back(std::move(fold));
  }
  return folds;
}

}  // namespace rudivir::ml
