// The registration steps of the execution-record area: its eighteen classes in their
// fixed order, then, in a later step, the four SQL store classes.
#include "durability/metrics_classes.h"
#include "durability/record_classes.h"
#include "durability/schedule_classes.h"
#include "durability/store_classes.h"
#include "durability/workflow_registry.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {

void register_execution_records(py::module_& module) {
  using namespace durability;
  add_to_module(module, "WorkflowSchedule", workflow_schedule_type(module));
  add_to_module(module, "CronExpression", cron_expression_type(module));
  add_to_module(module, "Scheduler", scheduler_type(module));
  add_to_module(module, "WorkflowTemplate", workflow_template_type(module));
  add_to_module(module, "CheckpointPolicy", checkpoint_policy_type(module));
  add_to_module(module, "WorkflowCheckpoint", workflow_checkpoint_type(module));
  add_to_module(module, "InMemoryCheckpointStore", in_memory_checkpoint_store_type(module));
  add_to_module(module, "ExecutionStatus", execution_status_type(module));
  add_to_module(module, "ExecutionRecord", execution_record_type(module));
  add_to_module(module, "ExecutionQuery", execution_query_type(module));
  add_to_module(module, "InMemoryExecutionStore", in_memory_execution_store_type(module));
  add_to_module(module, "DeadLetterEntry", dead_letter_entry_type(module));
  add_to_module(module, "InMemoryDlq", in_memory_dlq_type(module));
  add_to_module(module, "VersionKey", version_key_type(module));
  add_to_module(module, "VersionInfo", version_info_type(module));
  add_to_module(module, "VersionedWorkflowRegistry", versioned_workflow_registry_type(module));
  add_to_module(module, "RuntimeMetrics", runtime_metrics_type(module));
  add_to_module(module, "ResourceRegistry", resource_registry_type(module));
}

void register_durable_stores(py::module_& module) {
  using namespace durability;
  add_to_module(module, "SqliteCheckpointStore", sqlite_checkpoint_store_type(module));
  add_to_module(module, "PostgresCheckpointStore", postgres_checkpoint_store_type(module));
  add_to_module(module, "PostgresExecutionStore", postgres_execution_store_type(module));
  add_to_module(module, "PostgresDlq", postgres_dlq_type(module));
}

}  // namespace rudivir::python
