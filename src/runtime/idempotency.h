// Node-result idempotency: the key a node's output is cached under (with the refusal warning
// when the strategy needs a tenant and none is declared), and the best-effort lookup and
// store around a node's execution.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/idempotency_key.h"
#include "core/value.h"
#include "runtime/runtime_config.h"

namespace rudivir::stores {
class IdempotencyStore;
}

namespace rudivir::runtime {

// Cached node outputs live for one day.
inline constexpr std::uint64_t kIdempotencyTtlSecs = 86'400;

// None, ExecutionScoped, InputScoped, FromInput("order_id").
std::string strategy_debug(const core::IdempotencyKeyStrategy& strategy);

// What a node execution needs to derive its key.
struct NodeKeyInputs {
  std::optional<std::string_view> tenant;
  std::string_view workflow_hash;
  std::string_view run_id;
  std::string_view node_id;
  std::string_view type_name;
  const core::ValueMap* config = nullptr;
  const core::ValueMap* inputs = nullptr;
};

// The key the node's output is cached under, or none: the strategy is None, the type is
// exempt, the FromInput field is absent, or the key was refused (logged at warn).
std::optional<std::string> node_idempotency_key(const RuntimeConfig& config, const NodeKeyInputs& in);

// The stored output under `key`; a store error counts as a miss and is not logged.
boost::asio::awaitable<std::optional<core::ValueMap>> lookup_node_result(
    std::shared_ptr<stores::IdempotencyStore> store, std::string key);

// Stores the output for a day; a failure is logged at warn and dropped.
boost::asio::awaitable<void> store_node_result(std::shared_ptr<stores::IdempotencyStore> store,
                                               std::string key, std::string run_id,
                                               std::string node_id, std::string workflow_hash,
                                               core::ValueMap output);

}  // namespace rudivir::runtime
