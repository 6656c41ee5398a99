// The enterprise compliance and MCP node family, registered in its fixed order.
#pragma once

#include "core/node_registry.h"

namespace rudivir::nodes::enterprise {

void register_enterprise_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::enterprise
