// Model selection in rudivir.ml: cross_val_score, the splitter classes KFold,
// StratifiedKFold, GroupKFold and TimeSeriesSplit, and the hyper-parameter
// searches GridSearchCV and RandomizedSearchCV.
//
// A splitter that refuses its settings ("n_splits must be >= 2, got 1") raises
// ValueError with the splitter's text, from split, from cross_val_score and
// from a search's fit; every other engine error is RuntimeError with its
// display text.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the class or function `name`; other names are left alone. The function
// cross_val_score reads the estimator classes it accepts from the module, so
// it is added after them.
void add_model_selection(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
