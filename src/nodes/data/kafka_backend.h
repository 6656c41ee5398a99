// The in-process topic log behind the Kafka-style nodes: append-only topics of one
// partition each, and per (topic, group) committed offsets. Nothing is written to disk.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::data {

struct KafkaMessage {
  std::string topic;
  std::optional<std::string> key;
  std::string value;  // payload bytes
  core::ValueMap headers;
  std::int64_t partition = 0;
  std::uint64_t offset = 0;
  std::int64_t timestamp = 0;  // ms since the Unix epoch
};

struct ProduceResult {
  std::string topic;
  std::int64_t partition = 0;
  std::uint64_t offset = 0;
};

// What the nodes need from a topic store, so another store can sit behind them.
class KafkaBackend {
 public:
  virtual ~KafkaBackend() = default;
  virtual std::expected<ProduceResult, core::NodeError> produce(std::string_view topic,
                                                                std::optional<std::string> key,
                                                                std::string value, core::ValueMap headers) = 0;
  virtual std::expected<std::vector<KafkaMessage>, core::NodeError> consume(std::string_view topic,
                                                                            std::string_view group,
                                                                            std::uint64_t max_messages) = 0;
  virtual std::expected<std::vector<KafkaMessage>, core::NodeError> consume_all(std::string_view topic,
                                                                                std::string_view group) = 0;
  virtual std::expected<void, core::NodeError> create_topic(std::string_view topic) = 0;
  virtual std::expected<std::vector<std::string>, core::NodeError> list_topics() = 0;
};

// Messages are never removed. A read commits the group's position inside the read
// itself (at most once delivery). Lock order: topic shard, then the offsets lock.
class InMemoryKafkaBackend final : public KafkaBackend {
 public:
  std::expected<ProduceResult, core::NodeError> produce(std::string_view topic, std::optional<std::string> key,
                                                        std::string value, core::ValueMap headers) override;
  std::expected<std::vector<KafkaMessage>, core::NodeError> consume(std::string_view topic, std::string_view group,
                                                                    std::uint64_t max_messages) override;
  std::expected<std::vector<KafkaMessage>, core::NodeError> consume_all(std::string_view topic,
                                                                        std::string_view group) override;
  std::expected<void, core::NodeError> create_topic(std::string_view topic) override;
  std::expected<std::vector<std::string>, core::NodeError> list_topics() override;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::vector<KafkaMessage>> topics;
  };
  Shard& shard_for(std::string_view topic) noexcept;
  std::vector<KafkaMessage> read(std::string_view topic, std::string_view group,
                                 std::optional<std::uint64_t> max_messages);

  std::array<Shard, kShards> shards_;
  std::mutex offsets_mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> offsets_;
};

}  // namespace rudivir::nodes::data
