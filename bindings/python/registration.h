// Registration steps of the binding areas. Each area's step lives in its own
// file (bindings/python/<area>.cpp) and adds its classes, exception types and
// functions through add_to_module, appending to __all__; it starts no runtime,
// thread or connection, and throws the Python error of the first addition that
// failed. Areas not built yet have an empty step in pending_areas.cpp.
//
// The execution step runs registration_steps() in order: the order of __all__.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace rudivir::python {

using RegisterFn = void (*)(pybind11::module_& module);

// One row of the step table. registration.cpp builds it from a bare step name, so the list entry
// metering becomes the text "metering" beside the address of register_metering. Both members are
// plain pointers to things with static lifetime, which lets the whole table be a compile-time
// constant and lets a row be copied freely.
struct RegistrationStep {
  // The step name exactly as the list spells it, turned into a string literal by the preprocessor.
  // It lives as long as the program, so nobody frees it or has to copy it.
  const char* area;
  // Points at the step's register function. It returns nothing, so a step can report failure only
  // by throwing, and a caller that walks the table has no status to check.
  RegisterFn add;
};

// The view refers to a static array inside the defining function, so it stays valid for the life
// of the program and may be kept. The rows follow the list macro below line by line: moving an
// entry there moves the step here, and with it the place of its names in __all__.
std::span<const RegistrationStep> registration_steps();

// Each step, in the order it runs.
#define RUDIVIR_REGISTRATION_STEPS(X)                                                        \
  X(node_registry_class)                                                                     \
  X(workflow_builder_class)                                                                  \
  X(workflow_class)                                                                          \
  X(runtime_class)                                                                           \
  X(runtime_config_class)                                                                    \
  X(execute_opts_class)                                                                      \
  X(execution_context_class)                                                                 \
  X(core_exceptions)                                                                         \
  X(audit_log)                                                                               \
  X(execution_records)                                                                       \
  X(domain_events)                                                                           \
  X(metering)                                                                                \
  X(nats_event_bus)                                                                          \
  X(observability_functions)                                                                 \
  X(telemetry)                                                                               \
  X(database_framework)                                                                      \
  X(row_stream)                                                                              \
  X(durable_stores)                                                                          \
  X(access_control)                                                                          \
  X(audit_anchor_class)                                                                      \
  X(infrastructure)                                                                          \
  X(distributed_locks)                                                                       \
  X(sql_task_queue)                                                                          \
  X(governance_required_functions)                                                           \
  X(agents)                                                                                  \
  X(service_platform)                                                                        \
  X(asgi_engine)                                                                             \
  X(request_extractors)                                                                      \
  X(retrieval_diagnostics)                                                                   \
  X(retrieval_provenance)                                                                    \
  X(governed_distillation)                                                                   \
  X(evaluation_harness)                                                                      \
  X(workflow_scheduler)                                                                      \
  X(trust_directory)                                                                         \
  X(governance_classes)                                                                      \
  X(delegate_runtime)                                                                        \
  X(l3_classes)                                                                              \
  X(envelope_split_functions)                                                                \
  X(orchestration)                                                                           \
  X(adapter_serving)                                                                         \
  X(supervised_estimators)                                                                   \
  X(training_diagnostics)                                                                    \
  X(reinforcement_learning)                                                                  \
  X(trust_records)                                                                           \
  X(a2a)                                                                                     \
  X(a2a_conformance)                                                                         \
  X(mcp_records)                                                                             \
  X(mcp_client)                                                                              \
  X(mcp_governance)                                                                          \
  X(mcp_oauth2)                                                                              \
  X(plugin_manifests)                                                                        \
  X(node_library_functions)

// register_<step>(module) for every step.
#define RUDIVIR_DECLARE_STEP(name) void register_##name(pybind11::module_& module);
// Expands to one declaration per list entry, for example void register_a2a(pybind11::module_&
// module). The same list fills the table in registration.cpp, so declarations and table cannot
// drift apart. The table takes the address of each function, so a new entry needs a definition of
// the same name in this namespace, or the program does not link. The helper macro is dropped right
// after use, while the list macro stays defined because registration.cpp expands it a second time.
RUDIVIR_REGISTRATION_STEPS(RUDIVIR_DECLARE_STEP)
#undef RUDIVIR_DECLARE_STEP

}  // namespace rudivir::python
