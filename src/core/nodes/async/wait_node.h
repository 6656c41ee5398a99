// WaitNode: forwards `data` after a delay. The delay is the `duration_ms` input when it is an
// integer, else the node's configured duration; a negative one waits 0 ms. The wait is an
// Asio timer on the caller's executor and ends at once, with NodeError Cancelled, when the
// await is cancelled (a node or run time limit, an explicit cancel).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/async_node.h"
#include "core/node.h"
#include "core/setting_keys.h"

namespace rudivir::core::nodes {

class WaitNode final : public AsyncNode, public SettingKeys {
 public:
  explicit WaitNode(std::uint64_t duration_ms) noexcept : duration_ms_(duration_ms) {}

  std::string_view type_name() const noexcept override;
  std::span<const ParamDef> input_params() const noexcept override;
  std::span<const ParamDef> output_params() const noexcept override;
  std::span<const std::string_view> setting_keys() const noexcept override;

  boost::asio::awaitable<std::expected<ValueMap, NodeError>> execute_async(
      const ExecutionContext& ctx, ValueMap inputs) const override;

  std::uint64_t duration_ms() const noexcept { return duration_ms_; }

 private:
  std::uint64_t duration_ms_;
};

// Creates WaitNodes from the configuration's `duration_ms`: an integer (a negative one counts
// as 0); any other kind, or none, gives the factory's default. Never fails.
class WaitNodeFactory final : public NodeFactory {
 public:
  WaitNodeFactory(NodeMetadata metadata, std::uint64_t default_duration_ms)
      : metadata_(std::move(metadata)), default_duration_ms_(default_duration_ms) {}

  std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const override;
  const NodeMetadata& metadata() const noexcept override { return metadata_; }
  std::uint64_t default_duration_ms() const noexcept { return default_duration_ms_; }

 private:
  NodeMetadata metadata_;
  std::uint64_t default_duration_ms_;
};

// Milliseconds as a timer duration; amounts past the clock's range saturate to its maximum.
std::chrono::steady_clock::duration saturating_millis(std::uint64_t ms) noexcept;

}  // namespace rudivir::core::nodes
