// TextToSpeechNode: Text to spoken audio through the OpenAI speech endpoint, returned as base64 text. One request, no retry.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

class TextToSpeechNode final : public ProviderNodeOf<TextToSpeechNode> {
 public:
  static constexpr std::string_view kTypeName = "TextToSpeechNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  TextToSpeechNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::ai
