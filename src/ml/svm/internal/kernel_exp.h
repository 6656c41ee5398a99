// The exponential of the RBF kernel, one value or a whole row at a time with the
// same bits either way: 2^n · e^r with n = round(x / ln 2), r = x − n·ln 2 (ln 2 in
// two parts) and e^r by its Taylor series to degree 13 (|r| <= ln 2 / 2). Within
// 2 ulp of the correctly rounded value; exp(0) = 1 exactly, very negative
// arguments underflow gradually to 0, large ones give +inf, NaN stays NaN.
#pragma once

#include <cstddef>

namespace rudivir::ml::svm_internal {

double kernel_exp(double x);

// values[j] = kernel_exp(-(gamma * values[j])) for j below n.
void rbf_finish(double* values, std::size_t n, double gamma);

}  // namespace rudivir::ml::svm_internal
