// An exponential for many values at once, with the same bits as one value at a
// time (so no result depends on where a value sits in a row): 2^n · e^r with
// n = round(x / ln 2), r = x − n·ln 2 (ln 2 in two parts) and e^r by its Taylor
// series to degree 13 (|r| <= ln 2 / 2). Within 1 ulp of the correctly rounded
// value; exp(0) = 1 exactly, very negative arguments underflow gradually to 0,
// large ones give +inf, NaN stays NaN.
#pragma once

#include <cstddef>

namespace rudivir::ml {

double vector_exp(double x);

// values[j] = vector_exp(values[j]) for j below n, in place.
void vector_exp_in_place(double* values, std::size_t n);

}  // namespace rudivir::ml
