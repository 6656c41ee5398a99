// Registration of the infrastructure classes and of the SQL task queue.
#include "infra/classes.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_infrastructure(py::module_& module) {
  using namespace infra;
  // Pairs the module attribute with the getter that makes the class. The getter spells the class
  // name again for pybind11, so both places change together in a rename.
  struct Entry {
    const char* name;
    py::handle (*type)(py::module_);
  };
  static constexpr Entry kClasses[] = {
      {"SagaStepDef", &saga_step_def_type},
      {"SagaDefinition", &saga_definition_type},
      {"SagaStepStatus", &saga_step_status_type},
      {"SagaStepState", &saga_step_state_type},
      {"SagaStatus", &saga_status_type},
      {"SagaState", &saga_state_type},
      {"InMemorySagaStore", &in_memory_saga_store_type},
      {"IdempotencyKeyStrategy", &idempotency_strategy_type},
      {"WorkflowTask", &workflow_task_type},
      {"TaskStatus", &task_status_type},
      {"TaskInfo", &task_info_type},
      {"InProcessTaskQueue", &in_process_task_queue_type},
      {"InfraLevel", &infra_level_type},
      {"ShutdownToken", &shutdown_token_type},
      {"EventLoopWatchdog", &event_loop_watchdog_type},
      {"ConfiguredInfra", &configured_infra_type},
  };
  // Running every getter here registers the C++ types up front. Later casts rely on that: reading
  // ConfiguredInfra.level, for instance, casts to InfraLevel.
  for (const Entry& entry : kClasses) add_to_module(module, entry.name, entry.type(module));
  add_configure_functions(module);
}

// Kept out of the table above, so the caller decides separately whether and when the SQL queue is
// added.
void register_sql_task_queue(py::module_& module) {
  add_to_module(module, "SqlxTaskQueue", infra::sqlx_task_queue_type(module));
}

}  // namespace rudivir::python
