// The service-platform binding area: its classes and exception types, added to the
// module in their fixed order. Classes of this area that are not built yet take
// their places in the same sequence when they arrive.
#include "application.h"
#include "auth_guard.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_service_platform(py::module_& module) {
  add_to_module(module, "Orlan", orlan_type(module));
  add_to_module(module, "OrlanConfig", orlan_config_type(module));
  add_to_module(module, "AuthGuard", auth_guard_type(module));
}

}  // namespace rudivir::python
