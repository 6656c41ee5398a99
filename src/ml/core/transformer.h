// DynTransformer: the boxed transformer interface through which composites and
// name-based construction drive transformers of every family. Its operations may
// be called from any thread of the data-parallel pool.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

class DynTransformer {
 public:
  struct Fitted;

  virtual ~DynTransformer() = default;

  // A new fitted transformer and the transformed data; the receiver is unchanged.
  virtual std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView> y) const = 0;
  // An unfitted transformer answers not_fitted().
  virtual std::expected<Dataset, MlError> dyn_transform(const Dataset& x) const = 0;
  virtual std::unique_ptr<DynTransformer> clone_box() const = 0;
  // True for transformers backed by Python code: composites then run every entry
  // on the calling thread, in order, instead of on the pool.
  virtual bool serial_only() const { return false; }

  // The answer of an unfitted transformer's dyn_transform, unless its family words
  // its own.
  static MlError not_fitted() {
    return MlError::not_fitted_sentence("transformer has not been fitted \xE2\x80\x94 call dyn_fit_transform first");
  }
};

struct DynTransformer::Fitted {
  std::unique_ptr<DynTransformer> transformer;
  Dataset data;
};

}  // namespace rudivir::ml
