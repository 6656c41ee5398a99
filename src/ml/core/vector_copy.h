// An owned copy of a vector view, for a fit that reads its input more than once:
// the caller's buffer may change while the fit runs (another thread writing a
// NumPy array the fit reads without the interpreter lock), and values read twice
// could then disagree about the classes or the order the fit built.
#pragma once

#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::ml {

inline std::vector<double> owned_copy(VectorView v) {
  if (v.size == 0) return {};
  if (v.stride == 1) return std::vector<double>(v.data, v.data + v.size);
  std::vector<double> out(v.size);
  for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
  return out;
}

}  // namespace rudivir::ml
