// FeatureUnion: every named transformer gets the whole input; the outputs are
// placed side by side in list order. Fitting leaves the configuration unchanged
// and returns a FittedFeatureUnion owning the fitted transformers; it may
// transform from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/transformer.h"

namespace rudivir::ml {

struct UnionEntry {
  std::string name;
  std::unique_ptr<DynTransformer> transformer;
};

class FittedFeatureUnion {
 public:
  std::vector<UnionEntry> entries;  // fitted transformers

  // In turn on the calling thread, the first failure returned; the input's column
  // count is not tested here.
  std::expected<Dataset, MlError> transform(const Dataset& x) const;
};

struct FeatureUnion {
  std::vector<UnionEntry> transformers;
  std::int32_t parallelism = -1;  // as ColumnTransformer::parallelism

  struct Fitted;
  // Every transformer is attempted; the first failure in list order is returned.
  std::expected<Fitted, MlError> fit_transform(const Dataset& x, std::optional<VectorView> y) const;
};

struct FeatureUnion::Fitted {
  FittedFeatureUnion fitted;
  Dataset output;  // dense, without feature names
};

}  // namespace rudivir::ml
