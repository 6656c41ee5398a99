// Plugins and the built-in root route. A plugin object is checked and its name read before
// the platform is looked at, so a malformed plugin is reported as such even after start();
// its on_register() then runs under the platform lock, which refuses a call back into the
// same application from that thread instead of hanging.
#include <memory>
#include <utility>

#include "application_methods.h"
#include "orlan/platform/orlan.h"
#include "orlan_access.h"
#include "plugin_manager.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

void add_plugin(py::handle self, py::handle object) {
  std::shared_ptr<orlan::OrlanPlugin> plugin = wrap_python_plugin(object);
  with_orlan_platform(self, [&](orlan::Orlan& app) {
    if (auto added = app.add_plugin(std::move(plugin)); !added) {
      throw_python(PyExc_RuntimeError, "plugin registration failed: " + added.error().message());
    }
  });
}

void set_builtin_root_route(py::handle self, py::handle enabled) {
  const bool on = argument("enabled", [&] { return extract_bool(enabled); });
  with_orlan_platform(self, [&](orlan::Orlan& app) { app.set_builtin_root_route(on); });
}

}  // namespace

void add_setting_methods(py::handle orlan_class) {
  py::setattr(orlan_class, "add_plugin",
              py::cpp_function(&add_plugin, py::name("add_plugin"), py::is_method(orlan_class), py::arg("plugin"),
                               signature_doc("add_plugin", "self, plugin",
                                             "Registers a plugin object: name() and on_register(), optionally "
                                             "dependencies().")
                                   .c_str()));
  py::setattr(orlan_class, "set_builtin_root_route",
              py::cpp_function(&set_builtin_root_route, py::name("set_builtin_root_route"),
                               py::is_method(orlan_class), py::arg("enabled"),
                               signature_doc("set_builtin_root_route", "self, enabled",
                                             "With False the platform leaves GET / to the application.")
                                   .c_str()));
}

}  // namespace rudivir::python
