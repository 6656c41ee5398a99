// ClassificationNode: one text classified against labels (configured, or given as input)
// through a chat model, single- or multi-label, optionally with examples.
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

// One few-shot pair, quoted in the system prompt as a Text line followed by its Label line.
struct ClassificationExample {
  std::string text;
  std::string label;
};

// Returns the system message first, then the user message. It does not check for an empty label
// list; execute does that before calling it.
std::vector<ChatMessage> build_classification_messages(std::string_view text, const std::vector<std::string>& labels,
                                                       bool multi_label,
                                                       const std::vector<ClassificationExample>& examples);

class ClassificationNode final : public ProviderNodeOf<ClassificationNode> {
 public:
  static constexpr std::string_view kTypeName = "ClassificationNode";

  // Filled by create and only read by execute, so labels given to one run do not carry over to the
  // next.
  struct Settings {
    AnalysisSettings common;
    // Used when a run brings no labels of its own; may be empty.
    std::vector<std::string> labels;
    std::vector<ClassificationExample> examples;
    // Changes only the instruction in the prompt; the answer is read the same way in both modes.
    bool multi_label = false;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  ClassificationNode(Settings settings, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes::ai
