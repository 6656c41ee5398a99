// The delegate binding area: its classes, functions and exception types, added to
// the module in their fixed order. Classes of this area that are not built yet take
// their places in the same sequence when they arrive.
#include "record_classes.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_delegate_runtime(py::module_& module) {
  using namespace delegate_area;
  add_to_module(module, "DelegateRole", delegate_role_type(module));
  add_to_module(module, "DelegatePostureLevel", delegate_posture_level_type(module));
  add_to_module(module, "DelegateTrustPostureLevel", delegate_trust_posture_level_type(module));
}

}  // namespace rudivir::python
