// The lifecycle entry of a registered SQL pool in the runtime's resource registry: at the
// runtime's shutdown it closes the pool (waiting for its connections to come back) and
// takes it out of its pool registry, unless a newer pool has taken the key since.
#pragma once

#include <memory>
#include <string>

#include "nodes/data/sql_pool_registry.h"

namespace rudivir::runtime {
class ManagedResource;
}

namespace rudivir::nodes::data {

// "sql_pool".
inline constexpr std::string_view kSqlPoolResourceType = "sql_pool";

std::shared_ptr<runtime::ManagedResource> make_pool_resource(std::string key, PoolHandle pool,
                                                             std::shared_ptr<const SqlPoolRegistry> registry);

}  // namespace rudivir::nodes::data
