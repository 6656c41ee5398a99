// The Python NodeRegistry: its instance layout, the built-in fill and the argument
// extractor through which other classes (WorkflowBuilder.build, Runtime) take one.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "core/node_registry.h"
#include "toolkit/borrow.h"

namespace rudivir::python {

struct NodeRegistryObject {
  // Single holder until a Runtime is created from the registry; after that the
  // registry is read-only.
  std::shared_ptr<core::NodeRegistry> registry;
  BorrowFlag borrow;
};

// An engine registry holding every built-in node type (no SubworkflowNode). A name
// registered twice keeps its first factory.
std::unique_ptr<core::NodeRegistry> fill_builtin_registry();

// The registry a new Python NodeRegistry holds: the built-in types plus the
// sub-workflow type, which resolves inner types in a second, built-in-only registry.
std::shared_ptr<core::NodeRegistry> make_python_node_registry();

// The class's type object (created on first use).
pybind11::handle node_registry_type(pybind11::module_ module);
pybind11::handle node_registry_type();

// The NodeRegistry passed for parameter `name`; TypeError naming it otherwise. The
// caller takes the borrow it needs.
NodeRegistryObject& extract_node_registry_argument(pybind11::handle object, std::string_view name);

}  // namespace rudivir::python
