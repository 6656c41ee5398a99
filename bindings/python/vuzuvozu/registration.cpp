// The database-framework binding area: its classes, module functions and exception
// types, added to the module in one fixed order. Classes of the area that are not built
// yet take their places in this sequence when they arrive.
#include "registration.h"

#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/config.h"
#include "vuzuvozu/data_rules.h"
#include "vuzuvozu/diagnostics.h"
#include "vuzuvozu/engines.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/express.h"
#include "vuzuvozu/express_values.h"
#include "vuzuvozu/fabric.h"
#include "vuzuvozu/framework.h"
#include "vuzuvozu/governance.h"
#include "vuzuvozu/migrations.h"
#include "vuzuvozu/model.h"
#include "vuzuvozu/pool.h"
#include "vuzuvozu/pool_tools.h"
#include "vuzuvozu/query_stats.h"
#include "vuzuvozu/registration_parts.h"
#include "vuzuvozu/schema_tools.h"
#include "vuzuvozu/transaction.h"

namespace rudivir::python {

// Each *_type call yields the handle of one class, and add_to_module enters it under the name
// given here. The name is written out separately from the one the class was created with, so
// renaming a class means changing both places.
void register_database_framework(py::module_& module) {
  using namespace vuzuvozu;
  add_to_module(module, "PoolSize", pool_size_type(module));
  add_to_module(module, "PoolMetrics", pool_metrics_type(module));
  add_to_module(module, "Vuzuvozu", framework_type(module));
  add_to_module(module, "ClassificationMigrationWindow", migration_window_type(module));
  add_to_module(module, "RequiredFieldUnavailableReason", required_field_reason_type(module));

  // This exception comes from an accessor that takes no module and returns an object with its own
  // handle. It is added at this point in the sequence and is therefore absent from the loop over
  // exception types at the end.
  add_to_module(module, "RequiredFieldUnavailableError", required_field_unavailable_error().handle());

  add_to_module(module, "VuzuvozuConfig", config_type(module));
  add_to_module(module, "ModelDefinition", model_definition_type(module));
  add_to_module(module, "FieldType", field_type_type(module));
  add_to_module(module, "FieldDef", field_def_type(module));
  add_to_module(module, "FilterCondition", filter_condition_type(module));
  add_to_module(module, "VuzuvozuTransaction", transaction_type(module));
  add_to_module(module, "TenantContext", tenant_context_type(module));
  add_to_module(module, "WriteScope", write_scope_type(module));
  add_to_module(module, "QueryInterceptor", query_interceptor_type(module));
  add_to_module(module, "VuzuvozuInspector", inspector_type(module));
  add_to_module(module, "AggregateOp", aggregate_op_type(module));
  add_to_module(module, "AggregateSpec", aggregate_spec_type(module));
  add_to_module(module, "ZevadevaRiduver", express_type(module));
  add_to_module(module, "ZevadevaRiduverSync", express_sync_type(module));
  add_to_module(module, "VuzuvozuTransactionSync", sync_transaction_type(module));
  add_to_module(module, "Migration", migration_type(module));
  add_to_module(module, "MigrationManager", migration_manager_type(module));
  add_to_module(module, "LoggingConfig", logging_config_type(module));
  add_to_module(module, "SchemaCache", schema_cache_type(module));
  add_to_module(module, "StrictMode", strict_mode_type(module));
  add_to_module(module, "ValidationLayer", validation_layer_type(module));
  add_to_module(module, "ErrorEnhancer", error_enhancer_type(module));
  add_to_module(module, "DebugAgent", debug_agent_type(module));
  // Despite its name, this one is made by a *_type function that takes the module, like the
  // classes around it, and does not go through the exception loop below.
  add_to_module(module, "FieldValidationError", field_validation_error_type(module));
  add_to_module(module, "EmailValidator", email_validator_type(module));
  add_to_module(module, "UrlValidator", url_validator_type(module));
  add_to_module(module, "UuidValidator", uuid_validator_type(module));
  add_to_module(module, "PhoneValidator", phone_validator_type(module));
  add_to_module(module, "LengthValidator", length_validator_type(module));
  add_to_module(module, "RangeValidator", range_validator_type(module));
  add_to_module(module, "PatternValidator", pattern_validator_type(module));
  add_to_module(module, "DataClassification", data_classification_type(module));
  // RetentionPolicy here and RetentionAction further down are both created before
  // DataRetentionEnforcer, whose methods look up those two classes when called.
  add_to_module(module, "RetentionPolicy", retention_policy_type(module));
  add_to_module(module, "MaskingStrategy", masking_strategy_type(module));
  add_to_module(module, "ComplianceTag", compliance_tag_type(module));
  add_to_module(module, "RetentionAction", retention_action_type(module));
  add_to_module(module, "DataClassificationPolicy", classification_policy_type(module));
  add_to_module(module, "DataRetentionEnforcer", retention_enforcer_type(module));
  // Must be created before Python can list an engine's queries, because QueryEngine.stats and
  // slow_queries cast their records to this class. Placing it ahead of QueryEngine guarantees
  // that.
  add_to_module(module, "QueryStats", query_stats_type(module));
  add_to_module(module, "QueryEngine", query_engine_type(module));
  add_to_module(module, "LazyVuzuvozu", lazy_framework_type(module));
  add_to_module(module, "VuzuvozuEngine", unified_engine_type(module));
  add_to_module(module, "VuzuvozuEngineBuilder", engine_builder_type(module));
  add_to_module(module, "DataFabricEngine", data_fabric_type(module));
  add_to_module(module, "CrossFieldRule", cross_field_rule_type(module));
  add_to_module(module, "CacheStats", cache_stats_type(module));
  // A separate class from RetentionPolicy above: this one records limits for a whole model, while
  // the other describes how long a single field is kept.
  add_to_module(module, "ModelRetentionPolicy", model_retention_policy_type(module));
  add_to_module(module, "PoolMonitorHandle", pool_monitor_type(module));
  add_to_module(module, "LeakDetector", leak_detector_type(module));
  add_to_module(module, "LeakRecord", leak_record_type(module));
  add_to_module(module, "CheckoutGuard", checkout_guard_type(module));
  // The leading underscore marks the name as internal by Python convention, yet it stays reachable
  // on the module, unlike the clearance value type handled next.
  add_to_module(module, "_CallerClearanceGuard", clearance_guard_type(module));

  // The type of the clearance context variable's values is never published; creating
  // a class sets it on its scope, so it is taken off again.
  clearance_value_type(module);
  // Deleting a missing attribute would raise AttributeError and abort the registration, so its
  // presence is tested first. Only the module's name for the class goes away; the type object
  // lives on for as long as something else refers to it.
  if (py::hasattr(module, "_ClearanceValue")) py::delattr(module, "_ClearanceValue");

  // Both helpers take the module by value, but a py::module_ is a counted reference, so the
  // functions land on this same module object.
  add_classification_functions(module);
  add_clearance_functions(module);

  // The accessors return references, so the list holds pointers to the existing objects and copies
  // none of them. Types are added in the order written; a further exception type needs only
  // another entry here.
  for (ExceptionType* type :
       {&tenant_required_error(), &row_classification_required_error(), &tenant_mismatch_error(),
        &row_lock_unsupported_error(), &row_classified_aggregate_refused_error(), &database_error(),
        &constraint_violation_error(), &unique_violation_error(), &foreign_key_violation_error(),
        &not_null_violation_error(), &check_violation_error()}) {
    // The published name is read from the type object itself, so unlike the class list above there
    // is no second spelling to keep in step.
    add_to_module(module, type->name(), type->handle());
  }
}

// RowStream is not part of the sequence above. It has its own entry point, so the caller decides
// where among the module's other names it is added.
void register_row_stream(py::module_& module) { add_to_module(module, "RowStream", vuzuvozu::row_stream_type(module)); }

}  // namespace rudivir::python
