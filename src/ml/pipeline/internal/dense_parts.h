// The outputs of a composite's entries as dense views for stacking: a dense
// output is read where it is, a sparse one is densified once and kept here.
#pragma once

#include <deque>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::pipeline_internal {

class DenseParts {
 public:
  // The dataset must outlive the parts.
  void add(const Dataset& data) {
    if (const Matrix* m = data.dense_matrix()) {
      views_.push_back(m->view());
      return;
    }
    const Dataset& dense = densified_.emplace_back(data.to_dense());
    views_.push_back(dense.dense_matrix()->view());
  }
  void add(const Matrix& matrix) { views_.push_back(matrix.view()); }
  // A view whose data outlives the parts.
  void add_view(MatrixView view) { views_.push_back(view); }
  const std::vector<MatrixView>& views() const { return views_; }

 private:
  std::deque<Dataset> densified_;  // stable addresses
  std::vector<MatrixView> views_;
};

}  // namespace rudivir::ml::pipeline_internal
