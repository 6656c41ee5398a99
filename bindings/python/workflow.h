// The Python WorkflowBuilder and Workflow classes, and the extractor through which
// other classes (Runtime, the service platform's registries) take a Workflow.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "core/workflow.h"
#include "core/workflow_builder.h"
#include "toolkit/borrow.h"

namespace rudivir::python {

struct WorkflowBuilderObject {
  // Empty once build() was called (consumed).
  std::optional<core::WorkflowBuilder> builder;
  BorrowFlag borrow;
};

struct WorkflowObject {
  core::WorkflowHandle workflow;
  BorrowFlag borrow;
};

pybind11::handle workflow_builder_type(pybind11::module_ module);
pybind11::handle workflow_type(pybind11::module_ module);
// After registration.
pybind11::handle workflow_type();

// A new Python Workflow holding `workflow`.
pybind11::object make_workflow_object(core::WorkflowHandle workflow);

// The engine workflow of the object passed for the parameter "workflow" (a Workflow
// or subclass instance): TypeError naming "workflow" for another type, RuntimeError
// "Already mutably borrowed" while the object is held exclusively.
core::WorkflowHandle extract_workflow_argument(pybind11::handle object);

}  // namespace rudivir::python
