// EmbeddingStoreNode: Stores chunks with their embeddings in a collection of the retrieval store.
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

// Holds only the collection name, so the stored entries do not belong to the node: they outlive
// it, and nodes given the same name append to the same collection. Use create to build one from
// config; the constructor takes the name as it is.
class EmbeddingStoreNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "EmbeddingStoreNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit EmbeddingStoreNode(std::string collection);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string collection_;
};

}  // namespace rudivir::nodes::rag
