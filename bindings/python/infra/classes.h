// The classes of the infrastructure area: each getter returns the class's type
// object, creating it on first use. Registration (registration.cpp) adds them in
// the module's order.
#pragma once

#include <pybind11/pybind11.h>

#include "stores/infra_config.h"
#include "task_queue/task.h"

namespace rudivir::python::infra {

pybind11::handle infra_level_type(pybind11::module_ module);
pybind11::handle idempotency_strategy_type(pybind11::module_ module);
pybind11::handle configured_infra_type(pybind11::module_ module);
void add_configure_functions(pybind11::module_ module);

pybind11::handle saga_step_def_type(pybind11::module_ module);
pybind11::handle saga_definition_type(pybind11::module_ module);
pybind11::handle saga_step_status_type(pybind11::module_ module);
pybind11::handle saga_step_state_type(pybind11::module_ module);
pybind11::handle saga_status_type(pybind11::module_ module);
pybind11::handle saga_state_type(pybind11::module_ module);
pybind11::handle in_memory_saga_store_type(pybind11::module_ module);

pybind11::handle workflow_task_type(pybind11::module_ module);
pybind11::handle task_status_type(pybind11::module_ module);
pybind11::handle task_info_type(pybind11::module_ module);
pybind11::handle in_process_task_queue_type(pybind11::module_ module);
pybind11::handle sqlx_task_queue_type(pybind11::module_ module);

pybind11::handle shutdown_token_type(pybind11::module_ module);
pybind11::handle event_loop_watchdog_type(pybind11::module_ module);

// A new InfraLevel holding `level`.
pybind11::object infra_level_to_py(stores::InfraLevel level);

// The record of the WorkflowTask passed for the argument `task` (a copy of every
// field); TypeError naming `task` for anything else.
task_queue::WorkflowTask extract_task_arg(pybind11::handle task);
// New WorkflowTask / TaskInfo objects owning the records.
pybind11::object task_to_py(task_queue::WorkflowTask task);
pybind11::object task_info_to_py(task_queue::TaskRecord record);

}  // namespace rudivir::python::infra
