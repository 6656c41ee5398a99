/*
 * Derives the key for a node's cached output, and reads and writes outputs under it. A node
 * without a key gets nullopt, and a null store makes a lookup a miss and a write a no-op. Errors
 * returned by the store do not reach the caller, so a cache problem does not become a node
 * failure.
 */
#include "runtime/idempotency.h"

#include <fmt/format.h>

#include "core/log.h"
#include "stores/idempotency_store.h"

namespace rudivir::runtime {

namespace {
constexpr std::string_view kTarget = "rudivir_core::runtime";
}  // namespace

std::string strategy_debug(const core::IdempotencyKeyStrategy& strategy) {
  using Kind = core::IdempotencyKeyStrategy::Kind;
  switch (strategy.kind()) {
    case Kind::None: return "None";
    case Kind::ExecutionScoped: return "ExecutionScoped";
    case Kind::InputScoped: return "InputScoped";
    case Kind::FromInput: {
      std::string out = "FromInput(\"";
      for (const char c : strategy.input_key()) {
        // Quotes and backslashes are escaped so the quoted name stays unambiguous: the key a"b is
        // shown as FromInput("a\"b").
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\")";
      return out;
    }
  }
  // Reached only if the kind holds a value outside the four cases above.
  return "None";
}

std::optional<std::string> node_idempotency_key(const RuntimeConfig& config, const NodeKeyInputs& in) {
  const auto& strategy = config.idempotency_strategy;
  if (strategy.kind() == core::IdempotencyKeyStrategy::Kind::None) return std::nullopt;
  // Tested before a key is generated, so an exempt type does not cause the refusal warning either.
  if (config.idempotency_exempt_node_types.contains(in.type_name)) return std::nullopt;
  // Stands in for a null config or inputs pointer, so a missing map is keyed like an empty one.
  static const core::ValueMap kEmpty;
  auto outcome = core::generate_key(strategy, in.tenant, in.workflow_hash, in.run_id, in.node_id,
                                    in.config ? *in.config : kEmpty, in.inputs ? *in.inputs : kEmpty);
  if (auto* key = std::get_if<core::IdempotencyKey>(&outcome)) return std::move(key->key);
  // Only a refusal is logged; an outcome that is neither a key nor a refusal falls through to
  // nullopt silently.
  if (std::holds_alternative<core::IdempotencyKeyRefused>(outcome)) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "idempotency refused: this strategy shares one cache namespace across executions "
                "and no tenant is declared, so the cache cannot be shown to be tenant-scoped. The "
                "node will execute and its result will NOT be cached. Declare the tenant via "
                "RuntimeBuilder::extension(TenantId(...)) — a single-tenant deployment may use any "
                "stable value — or switch to IdempotencyKeyStrategy::ExecutionScoped.",
                {"run_id", in.run_id}, {"node_id", in.node_id}, {"strategy", strategy_debug(strategy)});
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<core::ValueMap>> lookup_node_result(
    std::shared_ptr<stores::IdempotencyStore> store, std::string key) {
  if (!store) co_return std::nullopt;
  auto getting = store->get(key);
  auto got = co_await std::move(getting);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

boost::asio::awaitable<void> store_node_result(std::shared_ptr<stores::IdempotencyStore> store,
                                               std::string key, std::string run_id,
                                               std::string node_id, std::string workflow_hash,
                                               core::ValueMap output) {
  if (!store) co_return;
  // The arguments are this coroutine's own by-value parameters, so they stay alive while the write
  // is suspended and can still be used in the log line.
  auto putting = store->put(key, node_id, workflow_hash, output, kIdempotencyTtlSecs);
  auto put = co_await std::move(putting);
  if (!put) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "failed to store idempotency result (best-effort, continuing)",
                {"run_id", run_id}, {"node_id", node_id}, {"idempotency_key", key},
                {"operation", "put"}, {"error", put.error().message()});
  }
}

}  // namespace rudivir::runtime
