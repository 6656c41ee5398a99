// Empty registration steps of the binding areas that are not built yet. When an
// area is built, its step moves to the area's own file and leaves this list.
#include "registration.h"

namespace rudivir::python {

#define RUDIVIR_PENDING_STEP(name) \
  void register_##name(pybind11::module_&) {}


}  // namespace rudivir::python
