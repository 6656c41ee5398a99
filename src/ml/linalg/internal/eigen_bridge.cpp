#include "ml/linalg/internal/eigen_bridge.h"

#ifdef RUDIVIR_ML_OPENBLAS
extern "C" void openblas_set_num_threads(int threads);
#endif

namespace rudivir::ml::internal {

void prepare_blas() {
#ifdef RUDIVIR_ML_OPENBLAS
  static const bool once = (openblas_set_num_threads(1), true);
  (void)once;
#endif
}

}  // namespace rudivir::ml::internal
