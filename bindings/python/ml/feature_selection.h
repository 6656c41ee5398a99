// The feature-selection classes of rudivir.ml (feature_selection.cpp):
// SelectKBest over the engine selector, and RFE, which Python can build and show
// but not fit.
#pragma once

#include <cstdint>
#include <vector>

#include "ml/concrete_class.h"
#include "ml/decomposition/select_k_best.h"
#include "ml/estimator_class.h"

namespace rudivir::python::ml_area {

// The two settings of a recursive feature elimination; its result slot stays empty
// from Python.
struct RfeSettings {
  std::uint64_t n_features_to_select = 0;
  std::uint64_t step = 1;  // a given 0 is stored as 1
};
struct RfeResult {
  std::vector<std::size_t> support;
};

extern const ConcreteDef<ml::SelectKBest, ml::FittedSelectKBest> kSelectKBest;
extern const ConcreteDef<RfeSettings, RfeResult> kRFE;

}  // namespace rudivir::python::ml_area
