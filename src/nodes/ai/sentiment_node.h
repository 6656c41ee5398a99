// SentimentNode: the sentiment of one text through a chat model: overall label, score,
// confidence, optional per-aspect sentiments and a short reasoning.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/text_analysis.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

// The system and user messages.
std::vector<ChatMessage> build_sentiment_messages(std::string_view text, const std::vector<std::string>& aspects,
                                                  bool include_reasoning);

class SentimentNode final : public ProviderNodeOf<SentimentNode> {
 public:
  static constexpr std::string_view kTypeName = "SentimentNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  SentimentNode(AnalysisSettings settings, std::vector<std::string> aspects, bool include_reasoning,
                http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  AnalysisSettings settings_;
  std::vector<std::string> aspects_;
  bool include_reasoning_;
};

}  // namespace rudivir::nodes::ai
