// The value classes of execution records and checkpoints: ExecutionStatus,
// ExecutionRecord, ExecutionQuery, CheckpointPolicy, WorkflowCheckpoint and
// DeadLetterEntry, with the argument extractors and list converters that the
// store classes (and other areas) use.
//
// Every class is immutable from Python; getters return new objects. Extractors
// check the class (a subclass too), take a shared borrow for the copy and return
// the engine value; a wrong type is TypeError and a mutably borrowed object
// RuntimeError "Already mutably borrowed", both with the note
// "while processing '<argument>'".
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

#include "core/durability/checkpoint.h"
#include "runtime/runtime_config.h"
#include "stores/dead_letter_entry.h"
#include "stores/execution_record.h"

namespace rudivir::python::durability {

pybind11::handle execution_status_type(pybind11::module_ module);
pybind11::handle execution_record_type(pybind11::module_ module);
pybind11::handle execution_query_type(pybind11::module_ module);
pybind11::handle checkpoint_policy_type(pybind11::module_ module);
pybind11::handle workflow_checkpoint_type(pybind11::module_ module);
pybind11::handle dead_letter_entry_type(pybind11::module_ module);

// Argument names as the store methods use them: "query", "entry", "record", "checkpoint".
stores::ExecutionQuery extract_execution_query_arg(pybind11::handle object, std::string_view name = "query");
stores::DeadLetterEntry extract_dead_letter_entry_arg(pybind11::handle object, std::string_view name = "entry");
stores::ExecutionRecord extract_execution_record_arg(pybind11::handle object, std::string_view name = "record");
core::WorkflowCheckpoint extract_checkpoint_arg(pybind11::handle object, std::string_view name = "checkpoint");
// A CheckpointPolicy object's kind (for classes that take a policy).
runtime::CheckpointPolicy extract_checkpoint_policy_arg(pybind11::handle object, std::string_view name);

// New Python objects owning the given values (the types must be registered).
pybind11::object make_execution_record(stores::ExecutionRecord record);
pybind11::object make_workflow_checkpoint(core::WorkflowCheckpoint checkpoint);
pybind11::object make_dead_letter_entry(stores::DeadLetterEntry entry);
pybind11::object make_checkpoint_policy(runtime::CheckpointPolicy policy);

// New lists of new objects, in the vector's order.
pybind11::list execution_records_to_py_list(std::vector<stores::ExecutionRecord> records);
pybind11::list checkpoints_to_py_list(std::vector<core::WorkflowCheckpoint> checkpoints);
pybind11::list dead_letters_to_py_list(std::vector<stores::DeadLetterEntry> entries);

}  // namespace rudivir::python::durability
