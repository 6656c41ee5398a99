/*
 * Adds the monitoring and alert node types to a registry supplied by the caller, one
 * register_plain_node call per type, in the order written.
 */
#include "nodes/library_node.h"
#include "nodes/monitoring/alert_nodes.h"
#include "nodes/monitoring/monitoring_nodes.h"

namespace rudivir::nodes {

void register_monitoring_nodes(core::NodeRegistry& registry) {
  register_plain_node<HealthCheckNode>(registry);
  register_plain_node<MetricsCollectorNode>(registry);
  register_plain_node<LogProcessorNode>(registry);
  register_plain_node<PerformanceBenchmarkNode>(registry);
  register_plain_node<TransactionMonitorNode>(registry);
  register_plain_node<DeadlockDetectorNode>(registry);
  register_plain_node<RaceConditionDetectorNode>(registry);
  register_plain_node<PerformanceAnomalyNode>(registry);
  register_plain_node<ConnectionDashboardNode>(registry);
  register_plain_node<AlertNode>(registry);
}

// The general AlertNode is registered with the monitoring family above, so this list holds just
// the channel-specific ones; a caller that wants them all has to call both functions.
void register_alert_nodes(core::NodeRegistry& registry) {
  register_plain_node<DiscordAlertNode>(registry);
  register_plain_node<SlackAlertNode>(registry);
  register_plain_node<TeamsAlertNode>(registry);
  register_plain_node<EmailAlertNode>(registry);
  register_plain_node<PagerDutyAlertNode>(registry);
}

}  // namespace rudivir::nodes
