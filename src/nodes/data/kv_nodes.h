// The key-value nodes: RedisCommandNode (any supported command), RedisPubSubNode
// (publish to, or take the queue of, a channel) and RedisStreamNode (add, read, create a
// group, read through a group). All nodes of one registry share one in-process back-end.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/data/kv_backend.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

// execute() is const and the fields below are set by the constructor, so one node can be run
// repeatedly without its own settings changing. Whatever has to outlast a run is kept in the
// back-end, which other nodes may change in between.
class RedisCommandNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  // Returns either a node or a NodeError, so the caller must test the result before taking the
  // pointer.
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<RedisBackend> backend);
  RedisCommandNode(std::optional<std::string> command, core::ValueArray args, std::shared_ptr<RedisBackend> backend);
  std::string_view type_name() const noexcept override { return "RedisCommandNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  // Empty when the node was built without a command, so it has to be tested before it is read.
  std::optional<std::string> command_;
  core::ValueArray args_;
  // Shared ownership keeps the back-end alive for as long as a node holds it, in whatever order
  // nodes and registry are destroyed.
  std::shared_ptr<RedisBackend> backend_;
};

class RedisPubSubNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<RedisBackend> backend);
  RedisPubSubNode(bool subscribe, std::optional<std::string> channel, std::shared_ptr<RedisBackend> backend);
  std::string_view type_name() const noexcept override { return "RedisPubSubNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  // Fixed at construction, so one node works in one direction only; using both directions on a
  // channel takes two nodes with the same back-end.
  bool subscribe_;
  // Empty when no channel was given at construction.
  std::optional<std::string> channel_;
  std::shared_ptr<RedisBackend> backend_;
};

class RedisStreamNode final : public LibraryNode {
 public:
  // The operation belongs to the node and not to a single run: the constructor takes it and const
  // execute() cannot replace it.
  enum class Operation : std::uint8_t { Add, Read, CreateGroup, ReadGroup };
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<RedisBackend> backend);
  RedisStreamNode(Operation operation, std::optional<std::string> stream, std::shared_ptr<RedisBackend> backend);
  std::string_view type_name() const noexcept override { return "RedisStreamNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Operation operation_;
  std::optional<std::string> stream_;
  std::shared_ptr<RedisBackend> backend_;
};

// One new back-end shared by the three types of this registry.
void register_redis_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::data
