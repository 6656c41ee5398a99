// WebhookNode: one execution opens a listener on an ephemeral port, takes the first
// request on the configured path with an allowed method (404 / 405 otherwise, and
// listening goes on), answers 200 and returns the request's method, path, headers,
// body and query parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

class WebhookNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "WebhookNode";

  struct Settings {
    std::string path = "/webhook";
    std::vector<std::string> allowed_methods{"POST"};
    std::uint64_t timeout_ms = 60000;
    // When set, a request must carry it in `X-Webhook-Secret` (401 otherwise).
    std::optional<std::string> secret;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit WebhookNode(Settings settings);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes
