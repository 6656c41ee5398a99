// The classes of versioned workflow definitions and templates: VersionKey,
// VersionInfo, VersionedWorkflowRegistry and WorkflowTemplate. Everything runs
// with the interpreter lock held; nothing touches a runtime.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::durability {

pybind11::handle version_key_type(pybind11::module_ module);
pybind11::handle version_info_type(pybind11::module_ module);
pybind11::handle versioned_workflow_registry_type(pybind11::module_ module);
pybind11::handle workflow_template_type(pybind11::module_ module);

}  // namespace rudivir::python::durability
