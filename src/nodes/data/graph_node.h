// The graph database node over an in-process property graph: labelled nodes with
// properties, directed typed relationships between them, lookups by label and property
// filter or through a one-clause MATCH query. One graph per registry, memory only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

// The label and String-valued filter of a one-clause MATCH query; the unsupported-syntax
// error for a query without a MATCH keyword or a label.
struct GraphPattern {
  std::string label;
  core::ValueMap filter;
};
std::expected<GraphPattern, core::NodeError> parse_graph_query(std::string_view query);

class InMemoryGraphBackend {
 public:
  std::expected<core::Value, core::NodeError> query(std::string_view text);
  std::expected<core::Value, core::NodeError> create_node(std::vector<std::string> labels, core::ValueMap properties);
  std::expected<core::Value, core::NodeError> create_relationship(std::string_view source, std::string_view target,
                                                                  std::string relationship_type,
                                                                  core::ValueMap properties);
  std::expected<core::Value, core::NodeError> delete_node(std::string_view id);
  std::expected<core::Value, core::NodeError> match_nodes(std::string_view label, const core::ValueMap& filter);

  // Counts, for tests and diagnostics.
  std::size_t node_count() const;
  std::size_t relationship_count() const;

 private:
  struct NodeRecord {
    std::string id;
    std::vector<std::string> labels;
    core::ValueMap properties;
    std::vector<std::uint32_t> outgoing, incoming;  // relationship positions
  };
  struct RelationshipRecord {
    std::string relationship_type;
    core::ValueMap properties;
    std::uint32_t source, target;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  core::Value match_locked(std::string_view label, const core::ValueMap& filter) const;
  void remove_relationship_locked(std::uint32_t position);

  mutable std::mutex lock_;
  std::vector<NodeRecord> nodes_;
  std::vector<RelationshipRecord> relationships_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> index_;
  std::uint64_t next_id_ = 1;
};

class GraphDatabaseNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(
      core::ValueMap config, std::shared_ptr<InMemoryGraphBackend> backend);
  explicit GraphDatabaseNode(std::shared_ptr<InMemoryGraphBackend> backend);
  std::string_view type_name() const noexcept override { return "GraphDatabaseNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<InMemoryGraphBackend> backend_;
};

void register_graph_database_node(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::data
