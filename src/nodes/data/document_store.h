// The document store node over an in-process store of named collections of documents
// (objects with a store-given `_id`): insert, find, count, update, delete and a small
// aggregation pipeline ($match, $group, $sort, $limit, $count). One store per registry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

// The document matches when every filter entry holds (see the operators in the .cpp).
bool matches_filter(const core::ValueMap& document, const core::ValueMap& filter);

class InMemoryDocumentBackend {
 public:
  std::string insert(std::string_view collection, core::ValueMap document);
  std::vector<core::ValueMap> find(std::string_view collection, const core::ValueMap& filter) const;
  std::uint64_t update(std::string_view collection, const core::ValueMap& filter, const core::ValueMap& update);
  std::uint64_t remove(std::string_view collection, const core::ValueMap& filter);
  std::uint64_t count(std::string_view collection, const core::ValueMap& filter) const;
  core::ValueArray aggregate(std::string_view collection, const std::vector<core::ValueMap>& pipeline) const;

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, std::vector<core::ValueMap>> collections;
  };
  static constexpr std::size_t kShards = 8;
  Shard& shard(std::string_view name);
  const Shard& shard(std::string_view name) const;
  std::array<Shard, kShards> shards_;
};

class DocumentStoreNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(
      core::ValueMap config, std::shared_ptr<InMemoryDocumentBackend> backend);
  explicit DocumentStoreNode(std::shared_ptr<InMemoryDocumentBackend> backend);
  std::string_view type_name() const noexcept override { return "DocumentStoreNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<InMemoryDocumentBackend> backend_;
};

void register_document_store_node(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::data
