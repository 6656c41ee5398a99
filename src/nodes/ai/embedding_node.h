// EmbeddingNode: one text or a batch of texts to embedding vectors, in one request in the
// OpenAI embeddings form to the provider the model name selects (Google: the model's
// embedContent endpoint). No retry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

class EmbeddingNode final : public ProviderNodeOf<EmbeddingNode> {
 public:
  static constexpr std::string_view kTypeName = "EmbeddingNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  EmbeddingNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::ai
