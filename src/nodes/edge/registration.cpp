/*
 * Adds the thirteen edge node types to the registry that the caller passes in.
 */
#include "nodes/edge/edge_nodes.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::edge {

// A new edge node class needs its own line here to be registered along with the others. The
// registry is borrowed for the call and not kept by this function.
void register_edge_nodes(core::NodeRegistry& registry) {
  register_plain_node<KubernetesNode>(registry);
  register_plain_node<DockerNode>(registry);
  register_plain_node<CloudNode>(registry);
  register_plain_node<PlatformNode>(registry);
  register_plain_node<ResourceAnalyzerNode>(registry);
  register_plain_node<ResourceOptimizerNode>(registry);
  register_plain_node<ResourceScalerNode>(registry);
  register_plain_node<EdgeStateMachineNode>(registry);
  register_plain_node<EdgeDataNode>(registry);
  register_plain_node<EdgeCoordinationNode>(registry);
  register_plain_node<EdgeWarmingNode>(registry);
  register_plain_node<EdgeMonitoringNode>(registry);
  register_plain_node<EdgeMigrationNode>(registry);
}

}  // namespace rudivir::nodes::edge
