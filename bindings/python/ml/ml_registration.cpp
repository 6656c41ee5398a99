// The ML area's registration step: the classes and functions of rudivir.ml.
#include "experiment_tracker.h"
#include "metric_functions.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_supervised_estimators(py::module_& module) {
  add_to_module(module, "ExperimentTracker", ml_area::experiment_tracker_type(module));
  ml_area::add_metric_functions(module);
}

}  // namespace rudivir::python
