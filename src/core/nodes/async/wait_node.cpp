/*
 * Resolves a delay, sleeps for it, then passes `data` on. The factory settles the node's duration
 * from the configuration or its own default, and an integer input can override that for a single
 * run. Both paths clamp negatives with non_negative, and saturating_millis makes the result fit
 * the clock; RetryNode uses that conversion for its back-off as well.
 */
#include "core/nodes/async/wait_node.h"

#include <utility>

#include "core/async/sleep.h"
#include "core/nodes/node_catalog.h"

namespace rudivir::core::nodes {

namespace {

// Without the clamp, -1 would convert to 2^64 - 1 and become the longest possible wait instead of
// none.
std::uint64_t non_negative(std::int64_t ms) noexcept {
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::chrono::steady_clock::duration saturating_millis(std::uint64_t ms) noexcept {
  using D = std::chrono::steady_clock::duration;
  // Clock ticks per millisecond. On a 64-bit nanosecond clock this is 1000000, which makes max_ms
  // 9223372036854.
  constexpr auto per_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<D>(std::chrono::milliseconds(1)).count());
  constexpr auto max_ms = static_cast<std::uint64_t>(D::max().count()) / per_ms;
  // Has to precede the multiplication, which could otherwise overflow the clock's tick type.
  if (ms > max_ms) return D::max();
  return D(static_cast<D::rep>(ms * per_ms));
}

std::string_view WaitNode::type_name() const noexcept {
  return core_node_type_name(CoreNodeType::Wait);
}
std::span<const ParamDef> WaitNode::input_params() const noexcept {
  return core_node_params(CoreNodeType::Wait).inputs;
}
std::span<const ParamDef> WaitNode::output_params() const noexcept {
  return core_node_params(CoreNodeType::Wait).outputs;
}
std::span<const std::string_view> WaitNode::setting_keys() const noexcept {
  return core_factory_config_keys(CoreNodeType::Wait);
}

boost::asio::awaitable<std::expected<ValueMap, NodeError>> WaitNode::execute_async(
    const ExecutionContext& /*ctx*/, ValueMap inputs) const {
  std::uint64_t ms = duration_ms_;
  // An input of another kind is ignored, not refused, and leaves the configured duration in force.
  if (const Value* v = inputs.get("duration_ms"); v != nullptr && v->is_integer()) {
    ms = non_negative(v->integer_unchecked());
  }
  auto sleeping = async::sleep_for(saturating_millis(ms));
  auto slept = co_await std::move(sleeping);
  if (!slept) co_return std::unexpected(NodeError::cancelled());
  // Stays null when there is no `data` input, so the output key is present either way.
  Value data;
  if (Value* v = inputs.get("data")) data = std::move(*v);
  ValueMap out;
  out.insert(std::string_view("data"), std::move(data));
  co_return out;
}

std::expected<std::unique_ptr<Node>, NodeError> WaitNodeFactory::create(ValueMap config) const {
  std::uint64_t ms = default_duration_ms_;
  // Unlike RetrySettings, a value of the wrong kind is not an error here; the default stands.
  if (const Value* v = config.get("duration_ms"); v != nullptr && v->is_integer()) {
    ms = non_negative(v->integer_unchecked());
  }
  return std::make_unique<WaitNode>(ms);
}

}  // namespace rudivir::core::nodes
