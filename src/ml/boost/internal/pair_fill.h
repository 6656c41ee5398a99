// One pass over a node's samples filling the compensated cells of two features,
// which share the sample's gradient and hessian loads. The AVX2 pass holds both
// features' cells in the lanes of one vector; every lane's operation is the scalar
// step's, so both passes make the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ml/boost/internal/compensated_cell.h"

namespace rudivir::ml::boost_internal {

// Adds samples [0, count) of a node's order (null: the samples are 0, 1, 2, ...,
// read in place) to the cells `a` of feature column `col_a` and `b` of `col_b`,
// each cell's samples in list order. `gradients` and `hessians` are gathered in the
// order (V double: the gradients alone, unit hessians; V Pair with `hessians`
// null: `gradients` holds the signed probabilities of signed_probability.h). The
// counts go to
// `counts_a` and `counts_b` unless they are null (counts known beforehand).
template <typename V, typename Index>
void fill_two_baseline(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order,
                       const double* gradients, const double* hessians, std::size_t count, CompensatedSums<V>* a,
                       CompensatedSums<V>* b, std::uint32_t* counts_a, std::uint32_t* counts_b);
template <typename V, typename Index>
void fill_two_avx2(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order, const double* gradients,
                   const double* hessians, std::size_t count, CompensatedSums<V>* a, CompensatedSums<V>* b,
                   std::uint32_t* counts_a, std::uint32_t* counts_b);

// The AVX2 pass where the processor runs it, else the baseline one.
template <typename V, typename Index>
void fill_two(const std::uint8_t* col_a, const std::uint8_t* col_b, const Index* order, const double* gradients,
              const double* hessians, std::size_t count, CompensatedSums<V>* a, CompensatedSums<V>* b,
              std::uint32_t* counts_a, std::uint32_t* counts_b);

// The same passes for one feature, column `col` into cells `a` (and `counts`
// unless null): each cell's steps those of the two-feature passes.
template <typename V, typename Index>
void fill_one_baseline(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
                       std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts);
template <typename V, typename Index>
void fill_one_avx2(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
                   std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts);
template <typename V, typename Index>
void fill_one(const std::uint8_t* col, const Index* order, const double* gradients, const double* hessians,
              std::size_t count, CompensatedSums<V>* a, std::uint32_t* counts);

}  // namespace rudivir::ml::boost_internal
