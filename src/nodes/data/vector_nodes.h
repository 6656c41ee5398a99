// The vector nodes: VectorUpsertNode inserts or replaces entries by id, VectorQueryNode
// ranks a collection's entries by similarity to a query vector (optionally narrowed by a
// metadata filter) and VectorDeleteNode removes entries by id or filter. All nodes of one
// registry share one in-process store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/data/vector_backend.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

class VectorUpsertNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<VectorBackend> backend);
  VectorUpsertNode(std::string collection, std::optional<std::int64_t> dimension,
                   std::shared_ptr<VectorBackend> backend);
  std::string_view type_name() const noexcept override { return "VectorUpsertNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string collection_;
  std::optional<std::int64_t> dimension_;
  std::shared_ptr<VectorBackend> backend_;
};

class VectorQueryNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<VectorBackend> backend);
  VectorQueryNode(std::string collection, SimilarityMetric metric, std::shared_ptr<VectorBackend> backend);
  std::string_view type_name() const noexcept override { return "VectorQueryNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string collection_;
  SimilarityMetric metric_;
  std::shared_ptr<VectorBackend> backend_;
};

class VectorDeleteNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<VectorBackend> backend);
  VectorDeleteNode(std::string collection, std::shared_ptr<VectorBackend> backend);
  std::string_view type_name() const noexcept override { return "VectorDeleteNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string collection_;
  std::shared_ptr<VectorBackend> backend_;
};

void register_vector_upsert_node(core::NodeRegistry& registry, const std::shared_ptr<VectorBackend>& backend);
void register_vector_query_node(core::NodeRegistry& registry, const std::shared_ptr<VectorBackend>& backend);
void register_vector_delete_node(core::NodeRegistry& registry, const std::shared_ptr<VectorBackend>& backend);

// One new store for this registry, shared by the three types, registered in that order.
void register_vector_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::data
