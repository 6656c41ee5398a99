/*
 * Adds the enterprise node types to the registry supplied by the caller, with one
 * register_plain_node call per type. A new node type needs both its header among the includes and
 * a call in register_enterprise_nodes. The function returns nothing, so its caller gets no result
 * to check.
 */
#include "nodes/enterprise/audit_logger_node.h"
#include "nodes/enterprise/batch_processor_node.h"
#include "nodes/enterprise/data_lineage_node.h"
#include "nodes/enterprise/data_retention_node.h"
#include "nodes/enterprise/enterprise_nodes.h"
#include "nodes/enterprise/gdpr_compliance_node.h"
#include "nodes/enterprise/mcp_discovery_node.h"
#include "nodes/enterprise/mcp_executor_node.h"
#include "nodes/enterprise/tenant_assignment_node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

// The fixed order of the family.
void register_enterprise_nodes(core::NodeRegistry& registry) {
  register_plain_node<BatchProcessorNode>(registry);
  register_plain_node<DataLineageNode>(registry);
  register_plain_node<EnterpriseAuditLoggerNode>(registry);
  register_plain_node<TenantAssignmentNode>(registry);
  register_plain_node<MCPServiceDiscoveryNode>(registry);
  register_plain_node<EnterpriseMCPExecutorNode>(registry);
  register_plain_node<DataRetentionPolicyNode>(registry);
  register_plain_node<GDPRComplianceNode>(registry);
}

}  // namespace rudivir::nodes::enterprise
