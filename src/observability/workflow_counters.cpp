/*
 * Adds zero to each listed counter, so calling it again changes no count.
 */
#include "observability/workflow_counters.h"

#include "observability/metrics.h"

namespace rudivir::observability {

void preregister_workflow_counters() {
  for (std::string_view name : kWorkflowCounters) global_counter_add(name, {}, 0);
}

}  // namespace rudivir::observability
