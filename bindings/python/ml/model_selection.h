// Model selection in rudivir.ml: cross_val_score, the splitter classes KFold,
// StratifiedKFold, GroupKFold and TimeSeriesSplit, and the hyper-parameter
// searches GridSearchCV and RandomizedSearchCV.
//
// A splitter that refuses its settings ("n_splits must be >= 2, got 1") raises
// ValueError with the splitter's text, from split, from cross_val_score and
// from a search's fit, and so does a candidate the estimator does not apply;
// every other engine error is RuntimeError with its display text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "ml/core/estimator.h"
#include "ml/core/param_value.h"

namespace rudivir::python::ml_area {

// Adds the class or function `name`; other names are left alone. The function
// cross_val_score reads the estimator classes it accepts from the module, so
// it is added after them.
void add_model_selection(pybind11::module_& module, const char* name);

// Widens and checks the candidates of a search over `estimator` (of Python class
// `class_name`) before any runs: a candidate the estimator does not apply raises
// ValueError naming the key, the class and the keys it takes. The searches and
// MlWorkflow.run call it with the interpreter lock held (set_params of a class
// written in Python runs here).
void make_candidates_settable(const ml::Estimator& estimator, const std::string& class_name,
                              std::vector<ml::ParamMap>& candidates);

}  // namespace rudivir::python::ml_area
