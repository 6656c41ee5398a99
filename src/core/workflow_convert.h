// Conversions between WorkflowDefinition records and builders or built workflows, and
// between a definition's cycle groups (nanosecond counts) and the builder's cycle
// declarations (durations). Nothing here validates; the build does.
//
// WorkflowBuilder::from_definition, WorkflowBuilder::to_definition and
// Workflow::to_definition are declared with their classes and defined here.
#pragma once

#include "core/cycle_declaration.h"
#include "core/workflow_definition.h"

namespace rudivir::core {

// Nanosecond counts become durations exactly.
CycleDeclaration cycle_declaration_from_definition(const CycleGroupDefinition& group);
// Durations become nanosecond counts, saturating at 2^64 - 1; absent fields stay absent.
CycleGroupDefinition cycle_group_definition(const CycleDeclaration& declaration);

}  // namespace rudivir::core
