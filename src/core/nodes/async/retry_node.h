// RetryNode: turns the error an earlier attempt reported into a back-off wait and an attempt
// count, or into a failure once the retry budget is spent. It re-runs nothing: a cycle group
// feeds `attempt` and `error` back to it.
//
// Back-off: attempt 0 waits 0 ms, attempt n waits initial_delay_ms * backoff_multiplier^(n-1),
// truncated to whole milliseconds; amounts past 2^64 - 1 saturate, and the `delay_ms` output is
// clamped to the largest Integer (the wait itself saturates at the clock's range, and a node or
// run time limit ends it sooner in any case).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/async_node.h"
#include "core/node.h"
#include "core/setting_keys.h"

namespace rudivir::core::nodes {

struct RetrySettings {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 100;
  // Finite and greater than 0.
  double backoff_multiplier = 2.0;

  // Reads `max_retries`, `initial_delay_ms` and `backoff_multiplier` (absent or null: the
  // default); other keys are ignored. Bad values give NodeError InvalidInput.
  static std::expected<RetrySettings, NodeError> from_config(const ValueMap& config);

  friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

// The back-off before attempt `attempt`, saturated at 2^64 - 1.
std::uint64_t retry_delay_ms(const RetrySettings& settings, std::uint32_t attempt) noexcept;

class RetryNode final : public AsyncNode, public SettingKeys {
 public:
  explicit RetryNode(RetrySettings settings) noexcept : settings_(settings) {}

  std::string_view type_name() const noexcept override;
  std::span<const ParamDef> input_params() const noexcept override;
  std::span<const ParamDef> output_params() const noexcept override;
  std::span<const std::string_view> setting_keys() const noexcept override;

  // Inputs: `data` (required), `attempt` (an integer read as unsigned 32-bit: negative is 0,
  // larger keeps its low 32 bits; otherwise 0), `error` (absent or null means success).
  // Outputs: `result`, `attempts`, `retry`, `delay_ms`.
  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
      const ExecutionContext& ctx, ValueMap inputs) const override;

  const RetrySettings& settings() const noexcept { return settings_; }

 private:
  RetrySettings settings_;
};

class RetryNodeFactory final : public NodeFactory {
 public:
  explicit RetryNodeFactory(NodeMetadata metadata) : metadata_(std::move(metadata)) {}

  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const override;
  const NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  NodeMetadata metadata_;
};

}  // namespace rudivir::core::nodes
