// The ML area's registration step: the classes of rudivir.ml.
#include "experiment_tracker.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_supervised_estimators(py::module_& module) {
  add_to_module(module, "ExperimentTracker", ml_area::experiment_tracker_type(module));
}

}  // namespace rudivir::python
