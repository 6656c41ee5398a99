// WebSocketNode: one stateless WebSocket operation per execution (connect, send,
// receive, send_and_receive, close) against the configured ws:// URL, on its own
// connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

class WebSocketNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "WebSocketNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  WebSocketNode(std::string url, std::uint64_t timeout_ms);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string url_;
  std::uint64_t timeout_ms_;
};

}  // namespace rudivir::nodes
