// Row-compressed forms of the matrices the TF-IDF weighting reads: a dense view
// keeps every entry that is not 0.0 (NaN included), row by row, columns ascending;
// a column-compressed matrix is regrouped by rows.
#pragma once

#include "ml/core/dataset.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

SparseMatrix csr_of_dense(MatrixView x);
SparseMatrix csr_of_columns(const SparseMatrix& columns);

}  // namespace rudivir::ml
