// RAGPipelineNode: Searches the retrieval store with a query embedding and assembles the hits under
// the query within a token budget.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::rag {

class RAGPipelineNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "RAGPipelineNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  RAGPipelineNode(std::string collection, std::uint64_t top_k, std::uint64_t max_context_tokens);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string collection_;
  std::uint64_t top_k_;
  std::uint64_t max_context_tokens_;
};

}  // namespace rudivir::nodes::rag
