// Puts the node library's node types into a registry, family by family in a fixed
// order; a name already taken keeps its first factory.
#pragma once

#include "core/node_registry.h"

namespace rudivir::nodes {

void register_all_nodes(core::NodeRegistry& registry);

// The http family, in its fixed order.
void register_http_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes
