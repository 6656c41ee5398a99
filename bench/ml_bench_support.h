// What the ML Google Benchmarks share: the name of the BLAS behind Eigen, set as
// each benchmark's label so runs of the two builds (-DRUDIVIR_ML_BLAS=OpenBLAS or
// not) can be told apart.
#pragma once

namespace rudivir::bench {

inline const char* blas_name() {
#ifdef RUDIVIR_ML_OPENBLAS
  return "OpenBLAS";
#else
  return "Eigen";
#endif
}

}  // namespace rudivir::bench
