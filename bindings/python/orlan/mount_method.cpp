// Mounting another Orlan application under a path prefix: its complete router is built at
// once and added to this application's routers. The router is a snapshot: what is registered
// on the other application afterwards is not served here. The two applications' locks are
// taken one after the other, never together, so an application can be mounted into itself.
#include <optional>
#include <string>
#include <utility>

#include "application_methods.h"
#include "orlan/platform/orlan.h"
#include "orlan_access.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

void mount(py::handle self, py::handle path, py::handle subapp) {
  std::string prefix = argument("path", [&] { return extract_string(path); });
  if (!is_orlan(subapp)) argument("subapp", [&] { throw_not_instance(subapp, "Orlan"); });
  std::optional<orlan::http::Router> router;
  with_orlan_platform(subapp, [&](orlan::Orlan& sub) {
    auto built = sub.router();
    if (!built) throw_python(PyExc_RuntimeError, "failed to build sub-application router: " + built.error().message());
    router.emplace(std::move(*built));
  });
  with_orlan_platform(self, [&](orlan::Orlan& app) { app.mount(std::move(prefix), std::move(*router)); });
}

}  // namespace

void add_mount_method(py::handle orlan_class) {
  py::setattr(orlan_class, "mount",
              py::cpp_function(&mount, py::name("mount"), py::is_method(orlan_class), py::arg("path"),
                               py::arg("subapp"),
                               signature_doc("mount", "self, path, subapp",
                                             "Serves the routes subapp has now under the path prefix.")
                                   .c_str()));
}

}  // namespace rudivir::python
