/*
 * Builds the engine's node registry and exposes it to Python as a class with read-only queries.
 * Creating a Python instance fills one registry with the built-in types, fills a second one for
 * inner workflows, and adds the sub-workflow type that holds the second to the first. The query
 * methods take a shared borrow on the instance before they read the registry. Other bindings get
 * at the instance through the argument extractor, which checks the type and leaves borrowing to
 * its caller.
 */
#include "node_registry.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/nodes/async/registration.h"
#include "core/nodes/builtin_nodes.h"
#include "nodes/registration.h"
#include "enterprise/abac/abac.h"
#include "registration.h"
#include "runtime/nodes/subworkflow_node.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

constexpr const char* kNodeRegistryDoc =
    "NodeRegistry()\n--\n\nA registry of available node types.\n\nOn construction, all built-in Rudivir "
    "nodes are automatically registered:\ncore nodes (system, control flow, transform) and extended "
    "nodes from\n`rudivir-nodes` (HTTP, SQL, File, AI, Auth, Security, Monitoring, Admin,\nEdge, "
    "Transaction, Enterprise, Code).";

ClassType node_registry_class{"NodeRegistry"};

std::vector<std::string> sorted_type_names(const core::NodeRegistry& registry) {
  // The names are copied into owned strings so they can be sorted without touching the registry;
  // the order Python sees then does not depend on how the registry stores its types.
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (std::string_view name : registry.list_types()) names.emplace_back(name);
  std::sort(names.begin(), names.end());  // byte order: "ABAC..." before "Array..."
  return names;
}

}  // namespace

std::unique_ptr<core::NodeRegistry> fill_builtin_registry() {
  auto registry = std::make_unique<core::NodeRegistry>();
  // A refused name keeps its first factory, so the results are not needed.
  (void)core::nodes::register_builtin_core_nodes(*registry,
                                                core::nodes::waiting_control_flow_factories());
  // Runs after the core nodes, so a type name claimed by both sets stays with the core factory.
  nodes::register_all_nodes(*registry);
  // The access-control evaluator node.
  (void)registry->register_factory(enterprise::abac_node_factory());
  return registry;
}

std::shared_ptr<core::NodeRegistry> make_python_node_registry() {
  // The two fills are separate objects: the sub-workflow type goes into this one only, and a type
  // registered in one is not seen by the other.
  std::shared_ptr<core::NodeRegistry> visible = fill_builtin_registry();
  // Inner workflows resolve their types in a second, built-in-only registry.
  std::shared_ptr<const core::NodeRegistry> inner = fill_builtin_registry();
  (void)visible->register_factory(runtime::nodes::subworkflow_node_registration(std::move(inner)));
  return visible;
}

py::handle node_registry_type(py::module_ module) {
  // The lambda captures the module by reference, which is enough because it is used only while the
  // class is being created.
  return node_registry_class.get_or_create([&] {
    DocOptions options;
    py::class_<NodeRegistryObject> cls(module, "NodeRegistry", kNodeRegistryDoc);
    cls.def(py::init([] {
              auto object = std::make_unique<NodeRegistryObject>();
              object->registry = make_python_node_registry();
              return object;
            }),
            signature_doc("__init__", "self").c_str())
        .def(
            "has_type",
            [](NodeRegistryObject& self, py::handle type_name) {
              // Taken before the argument is converted and held until the lambda returns, so the
              // registry cannot be borrowed exclusively while the name is looked up.
              SharedBorrow borrow(self.borrow);
              std::string_view name = argument("type_name", [&] { return extract_str(type_name); });
              return self.registry->contains(name);
            },
            py::arg("type_name"),
            signature_doc("has_type", "self, type_name", "Whether a node type is registered under the name.")
                .c_str())
        .def(
            "list_types",
            [](NodeRegistryObject& self) {
              SharedBorrow borrow(self.borrow);
              py::list out;
              for (const std::string& name : sorted_type_names(*self.registry)) out.append(to_py_str(name));
              return out;
            },
            signature_doc("list_types", "self", "Every registered type name, sorted.").c_str())
        .def(
            "__len__",
            [](NodeRegistryObject& self) {
              SharedBorrow borrow(self.borrow);
              return self.registry->size();
            },
            signature_doc("__len__", "self").c_str())
        .def(
            "__repr__",
            [](NodeRegistryObject& self) {
              SharedBorrow borrow(self.borrow);
              return "NodeRegistry(types=" + std::to_string(self.registry->size()) + ")";
            },
            signature_doc("__repr__", "self").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle node_registry_type() { return node_registry_class.get(); }

NodeRegistryObject& extract_node_registry_argument(py::handle object, std::string_view name) {
  // The check comes first so that a wrong type is reported under the parameter's name; the cast
  // below then has an instance to work on. The returned reference points into the Python object,
  // so the caller must keep that object alive while using it.
  argument(name, [&] { check_instance(object, node_registry_type(), "NodeRegistry"); });
  return object.cast<NodeRegistryObject&>();
}

void register_node_registry_class(py::module_& module) {
  add_to_module(module, "NodeRegistry", node_registry_type(module));
}

}  // namespace rudivir::python
