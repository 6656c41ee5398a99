// Pre-registration of the workflow engine's counters, so a scrape shows them at 0 from the
// start rather than only after the first event.
#pragma once

#include <array>
#include <string_view>

namespace rudivir::observability {

inline constexpr std::array<std::string_view, 8> kWorkflowCounters = {
    "rudivir_workflow_started_total",   "rudivir_workflow_completed_total",
    "rudivir_workflow_failed_total",    "rudivir_nodes_executed_total",
    "rudivir_nodes_failed_total",       "rudivir_workflow_abandoned_total",
    "rudivir_checkpoint_purge_failed_total", "rudivir_dlq_push_failed_total",
};

// Adds 0 to each counter (unlabelled) in the installed registry; series that already hold a
// value keep it. Does nothing when no registry is installed. Called once after installation.
void preregister_workflow_counters();

}  // namespace rudivir::observability
