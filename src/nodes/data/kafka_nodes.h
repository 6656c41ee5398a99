// The topic nodes: KafkaProducerNode appends a message to a topic, KafkaConsumerNode
// reads what a consumer group has not seen yet, KafkaStreamNode moves a group's pending
// messages from one topic to another, optionally changing their case. All nodes of one
// registry share one in-process topic back-end.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/data/kafka_backend.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

class KafkaProducerNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<KafkaBackend> backend);
  explicit KafkaProducerNode(std::shared_ptr<KafkaBackend> backend);
  std::string_view type_name() const noexcept override { return "KafkaProducerNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<KafkaBackend> backend_;
};

class KafkaConsumerNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<KafkaBackend> backend);
  explicit KafkaConsumerNode(std::shared_ptr<KafkaBackend> backend);
  std::string_view type_name() const noexcept override { return "KafkaConsumerNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<KafkaBackend> backend_;
};

class KafkaStreamNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                            std::shared_ptr<KafkaBackend> backend);
  explicit KafkaStreamNode(std::shared_ptr<KafkaBackend> backend);
  std::string_view type_name() const noexcept override { return "KafkaStreamNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<KafkaBackend> backend_;
};

// One new back-end shared by the three types of this registry.
void register_kafka_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::data
