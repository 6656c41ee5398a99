// The stream-processing nodes over arrays handed to them: StreamProducerNode cuts an
// array into batches, StreamConsumerNode reduces one to a value, StreamTransformNode
// maps, filters and reorders one. They keep nothing between executions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::data {

// The effective size is settled in each execute call, where an integer batch_size input overrides
// the stored one; nothing is written back to the node.
class StreamProducerNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  // Takes any number; execute is what rejects a size that is not positive.
  explicit StreamProducerNode(std::int64_t batch_size);
  std::string_view type_name() const noexcept override { return "StreamProducerNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::int64_t batch_size_;
};

class StreamConsumerNode final : public LibraryNode {
 public:
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  StreamConsumerNode();
  std::string_view type_name() const noexcept override { return "StreamConsumerNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// One class covers all the reordering operations: the operation arrives with each call, while its
// settings are fixed in Config at construction.
class StreamTransformNode final : public LibraryNode {
 public:
  // The optionals separate "not configured" from a real setting, so execute can refuse an
  // operation whose setting is absent.
  struct Config {
    std::optional<std::string> field;
    // Read only by map_field, as a fallback name when `field` is unset.
    std::optional<std::string> expression;
    // An engaged optional holding a null Value is a valid filter, unlike an empty optional, which
    // filter_field refuses.
    std::optional<core::Value> value;
    std::optional<std::uint64_t> count;
    // Affects sort only.
    bool ascending = true;
  };
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit StreamTransformNode(Config config);
  std::string_view type_name() const noexcept override { return "StreamTransformNode"; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Config config_;
};

}  // namespace rudivir::nodes::data
