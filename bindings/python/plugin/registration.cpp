// The plugin binding area: the manifest classes, added to the module in their fixed order.
#include "plugin_classes.h"
#include "registration.h"

namespace rudivir::python {

void register_plugin_manifests(pybind11::module_& module) { plugin_area::add_plugin_classes(module); }

}  // namespace rudivir::python
