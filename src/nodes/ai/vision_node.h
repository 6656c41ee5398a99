// VisionNode: one image (URL or base64 PNG data) and one prompt to a vision model of
// OpenAI, Anthropic or Google; the text answer and token usage. One request, no retry.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

class VisionNode final : public ProviderNodeOf<VisionNode> {
 public:
  static constexpr std::string_view kTypeName = "VisionNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  VisionNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::ai
