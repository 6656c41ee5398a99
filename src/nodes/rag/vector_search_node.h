// VectorSearchNode: The stored chunks of a collection most similar to a query embedding.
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

// Holds configuration only. Each execute() searches the shared store afresh, so entries appended
// between two calls can appear in the second.
class VectorSearchNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "VectorSearchNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  VectorSearchNode(std::string collection, std::uint64_t top_k);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string collection_;
  // Upper limit on hits: 0 gives none, and a negative configured number turns into a huge size,
  // which returns the whole collection.
  std::uint64_t top_k_;
};

}  // namespace rudivir::nodes::rag
