// ColumnTransformer: each named transformer gets its own subset of the input
// columns; the outputs are placed side by side in entry order, optionally followed
// by the columns no entry selects. Fitting leaves the configuration unchanged and
// returns a FittedColumnTransformer that owns the fitted transformers; it may
// transform from several threads at once.
//
//   ColumnTransformer ct;
//   ct.transformers.push_back({ColumnsByIndex{{0, 2}}, "scaled", make_standard_scaler_transformer({})});
//   ct.remainder = Remainder::Passthrough;
//   auto fitted = ct.fit_transform(x, std::nullopt);   // (fitted, output) or MlError
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/transformer.h"

namespace rudivir::ml {

// Zero-based input positions; order and repetitions stay as written.
struct ColumnsByIndex {
  std::vector<std::size_t> indices;
};
// Names looked up in the input's feature names (first match).
struct ColumnsByName {
  std::vector<std::string> names;
};
using ColumnSelector = std::variant<ColumnsByIndex, ColumnsByName>;

// What happens to the input columns no entry selects.
enum class Remainder : std::uint8_t { Drop, Passthrough };

struct ColumnEntry {
  ColumnSelector selector;
  std::string name;
  std::unique_ptr<DynTransformer> transformer;
};

struct FittedColumnEntry {
  std::string name;
  std::unique_ptr<DynTransformer> transformer;  // fitted
  std::vector<std::size_t> indices;             // resolved, in selector order
  std::size_t output_cols = 0;                  // of its output at fit
};

class FittedColumnTransformer {
 public:
  std::vector<FittedColumnEntry> entries;
  std::vector<std::size_t> remainder_indices;  // ascending, for both remainder modes
  std::size_t n_features_in = 0;
  Remainder remainder = Remainder::Drop;

  // DimensionMismatch "<n_features_in> features" / "<given> features" first; then
  // the entries in turn on the calling thread, the first failure returned.
  std::expected<Dataset, MlError> transform(const Dataset& x) const;
  // The same on a dense view, read in place (the entries get copies of their
  // columns).
  std::expected<Dataset, MlError> transform(MatrixView x) const;

 private:
  template <typename Select>
  std::expected<Dataset, MlError> transform_columns(std::size_t n_rows, std::size_t n_cols, Select&& select) const;
};

struct ColumnTransformer {
  std::vector<ColumnEntry> transformers;
  // Negative: fit the entries on the pool when it has at least 2 threads;
  // 0 or 1: in turn; 2 or more: on the pool. Never changes a result.
  std::int32_t parallelism = -1;
  Remainder remainder = Remainder::Drop;

  struct Fitted;
  // Every entry is attempted; the first failure in entry order is returned.
  std::expected<Fitted, MlError> fit_transform(const Dataset& x, std::optional<VectorView> y) const;
};

struct ColumnTransformer::Fitted {
  FittedColumnTransformer fitted;
  Dataset output;  // dense, without feature names
};

}  // namespace rudivir::ml
