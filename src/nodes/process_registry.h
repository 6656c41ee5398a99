// The in-process registries the edge and transaction nodes keep their records in: one
// sharded map per record type for the whole process, the failure for an identifier it
// does not hold, and a change to one record made under its shard's write lock, so that a
// check and the change it guards are one step.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/node.h"
#include "core/sharded_map.h"

namespace rudivir::nodes {

// Keyed by identifier; made on first use, never cleared.
template <class Record>
core::ShardedMap<std::string, Record>& process_registry() {
  static core::ShardedMap<std::string, Record> registry;
  return registry;
}

// "{what} '{id}' not found".
inline core::NodeError entry_not_found(std::string_view what, std::string_view id) {
  return core::NodeError::execution_failed(fmt::format("{} '{}' not found", what, id));
}

// change(record) under the shard's write lock, or entry_not_found(what, id); `change`
// returns a std::expected whose error is a core::NodeError.
template <class Record, class Key, class Change>
std::invoke_result_t<Change&, Record&> change_entry(core::ShardedMap<std::string, Record>& registry,
                                                   std::string_view what, const Key& id, Change&& change) {
  using Result = std::invoke_result_t<Change&, Record&>;
  return registry.with_shard_exclusive(id, [&](auto& map) -> Result {
    auto it = map.find(id);
    if (it == map.end()) return std::unexpected(entry_not_found(what, id));
    return change(it->second);
  });
}

}  // namespace rudivir::nodes
