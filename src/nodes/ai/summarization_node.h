// SummarizationNode: one text summarised through a chat model in one of four modes and
// four lengths, optionally in a language and with focus topics; reports the summary, its
// word count, the reduction against the input and any key points.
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
#include "http/client.h"
#include "nodes/ai/text_analysis.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

enum class SummaryMode : std::uint8_t { Abstractive, Extractive, Bullets, Headline };
enum class SummaryLength : std::uint8_t { Short, Medium, Long, MaxTokens };

std::vector<ChatMessage> build_summarization_messages(std::string_view text, SummaryMode mode, SummaryLength length,
                                                      const std::optional<std::string>& language,
                                                      const std::vector<std::string>& focus_topics,
                                                      std::optional<std::int64_t> max_tokens);

class SummarizationNode final : public ProviderNodeOf<SummarizationNode> {
 public:
  static constexpr std::string_view kTypeName = "SummarizationNode";

  struct Settings {
    AnalysisSettings common;
    std::vector<std::string> focus_topics;
    std::optional<std::string> language;
    SummaryMode mode = SummaryMode::Abstractive;
    SummaryLength length = SummaryLength::Medium;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  SummarizationNode(Settings settings, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes::ai
