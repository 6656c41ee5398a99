// Cross-validation splitters: each turns a sample count (and labels or groups
// where it needs them) into folds, pairs of training and test indices, in fold
// order. KFold is also the CrossValidator that cross-validated scoring and
// search receive. Refusals are InvalidInput errors with fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/error.h"

namespace rudivir::ml {

struct Fold {
  std::vector<std::size_t> train;
  std::vector<std::size_t> test;
  friend bool operator==(const Fold&, const Fold&) = default;
};
using Folds = std::vector<Fold>;

// K-fold folds in compact form: test fold k is order[bounds[k], bounds[k + 1])
// and its training indices are the rest of `order`, in order.
struct FoldRuns {
  std::vector<std::size_t> order;
  std::vector<std::size_t> bounds;  // n_splits + 1 ascending offsets into order, 0 first, n last
};

// A time-series fold in compact form: training indices [train_begin, train_end),
// test indices [test_begin, test_end).
struct Window {
  std::size_t train_begin = 0;
  std::size_t train_end = 0;
  std::size_t test_begin = 0;
  std::size_t test_end = 0;
};

// The splitter interface of cross-validated scoring and search.
class CrossValidator {
 public:
  virtual ~CrossValidator() = default;
  virtual std::size_t n_splits() const = 0;
  // `y` holds the targets, one per sample (splitters that need no labels ignore it).
  virtual std::expected<Folds, MlError> split(std::size_t n_samples, std::span<const double> y) const = 0;
  virtual std::unique_ptr<CrossValidator> clone_box() const = 0;
};

// Consecutive runs of the (optionally shuffled) indices; the first
// n mod n_splits folds are one longer. Each split call makes its own
// generator: a seed gives the same folds every call, no seed new ones.
class KFold final : public CrossValidator {
 public:
  explicit KFold(std::size_t n_splits = 5, bool shuffle = false, std::optional<std::uint64_t> random_state = {})
      : n_splits_(n_splits), shuffle_(shuffle), random_state_(random_state) {}

  std::size_t n_splits() const override { return n_splits_; }
  bool shuffle() const { return shuffle_; }
  std::optional<std::uint64_t> random_state() const { return random_state_; }

  std::expected<Folds, MlError> split(std::size_t n_samples) const;
  // The same folds, compact.
  std::expected<FoldRuns, MlError> runs(std::size_t n_samples) const;
  std::expected<Folds, MlError> split(std::size_t n_samples, std::span<const double>) const override {
    return split(n_samples);
  }
  std::unique_ptr<CrossValidator> clone_box() const override { return std::make_unique<KFold>(*this); }

 private:
  std::size_t n_splits_;
  bool shuffle_;
  std::optional<std::uint64_t> random_state_;
};

// Every class (label truncated toward zero) cut into n_splits runs, run k of
// each class joining test fold k; training lists ascend.
struct StratifiedKFold {
  std::optional<std::uint64_t> random_state;
  std::size_t n_splits = 5;
  bool shuffle = false;

  std::expected<Folds, MlError> split(std::span<const double> y) const;
  // The test lists alone: each fold trains on every sample outside its test
  // list, in ascending order.
  std::expected<std::vector<std::vector<std::size_t>>, MlError> tests(std::span<const double> y) const;
};

// Whole groups per fold, largest groups first, each to the lightest fold.
struct GroupKFold {
  std::size_t n_splits = 5;

  std::expected<Folds, MlError> split(std::size_t n_samples, std::span<const std::int64_t> groups) const;
  // The same folds, compact: the test fold of each sample (its training
  // folds are all the others); train and test lists ascend.
  std::expected<std::vector<std::size_t>, MlError> assign(std::size_t n_samples,
                                                          std::span<const std::int64_t> groups) const;
};

// Expanding (or, with max_train_size, sliding) windows over ordered samples;
// windows that do not fit in the data, or leave no training sample, are left out.
struct TimeSeriesSplit {
  std::optional<std::size_t> max_train_size;
  std::optional<std::size_t> test_size;
  std::size_t n_splits = 5;
  std::size_t gap = 0;

  std::expected<Folds, MlError> split(std::size_t n_samples) const;
  // The same folds, compact.
  std::expected<std::vector<Window>, MlError> windows(std::size_t n_samples) const;
};

}  // namespace rudivir::ml
