// The Orlan methods over the platform's registry of built workflows: registering one by
// name, and counting and listing them. Refused once start() has taken the platform.
#include "workflow_methods.h"

#include <optional>
#include <string>

#include "orlan/platform/orlan.h"
#include "orlan_access.h"
#include "toolkit/binding.h"
#include "workflow.h"

namespace rudivir::python {

// Attaches three methods to the Orlan class object with setattr, each a lambda wrapped as a bound
// Python method. They share one path: Python arguments are converted first, the platform's
// registry is then reached only inside a with_orlan_platform callback, and results come back
// through captured locals to be turned into Python objects afterwards.
void add_workflow_methods(py::handle orlan_class) {
  py::setattr(orlan_class, "register_workflow",
              py::cpp_function(
                  [](py::handle self, py::handle name, py::handle workflow, py::handle description) {
                    // Conversion comes before the platform is reached, so a bad argument is
                    // reported as such even when the platform would be refused.
                    std::string key = argument("name", [&] { return extract_string(name); });
                    core::WorkflowHandle handle = extract_workflow_argument(workflow);
                    // None leaves this unset, so the registry can tell a missing description from
                    // a given one.
                    std::optional<std::string> text;
                    if (!description.is_none())
                      text = argument("description", [&] { return extract_string(description); });
                    with_orlan_platform(self, [&](orlan::Orlan& app) {
                      // The captured locals are moved from here, so the callback must run at most
                      // once per call.
                      auto ok = app.workflows().register_workflow(std::move(key), std::move(handle), std::move(text));
                      // The registry's refusal, such as for a taken name, reaches Python as a
                      // RuntimeError carrying its message unchanged.
                      if (!ok) throw_python(PyExc_RuntimeError, ok.error().message());
                    });
                  },
                  py::name("register_workflow"), py::is_method(orlan_class), py::arg("name"), py::arg("workflow"),
                  py::arg("description") = py::none(),
                  signature_doc("register_workflow", "self, name, workflow, description=None",
                                "Records a built Workflow in the platform's workflow registry under name.")
                      .c_str()));
  py::setattr(orlan_class, "workflow_count",
              py::cpp_function(
                  [](py::handle self) {
                    std::size_t count = 0;
                    with_orlan_platform(self, [&](orlan::Orlan& app) { count = app.workflows().count(); });
                    return count;
                  },
                  py::name("workflow_count"), py::is_method(orlan_class),
                  signature_doc("workflow_count", "self, /", "The number of registered workflows.").c_str()));
  py::setattr(orlan_class, "list_workflows",
              py::cpp_function(
                  [](py::handle self) {
                    // The names are held in a local vector so the Python list is built after the
                    // platform access has ended.
                    std::vector<std::string> names;
                    with_orlan_platform(self, [&](orlan::Orlan& app) { names = app.workflows().names(); });
                    py::list out;
                    for (const std::string& name : names) out.append(to_py_str(name));
                    return out;
                  },
                  py::name("list_workflows"), py::is_method(orlan_class),
                  signature_doc("list_workflows", "self, /", "The registered workflows' names, in no set order.")
                      .c_str()));
}

}  // namespace rudivir::python
