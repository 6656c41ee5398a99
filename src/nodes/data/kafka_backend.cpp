/*
 * Stores messages in per-topic vectors spread over locked shards and remembers how far each group
 * has read. Producing appends under the shard's exclusive lock, and the index in the vector is the
 * message's offset. Both consume methods go through one read, which copies a slice of the log and
 * moves the group's position past it.
 */
#include "nodes/data/kafka_backend.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace rudivir::nodes::data {

InMemoryKafkaBackend::Shard& InMemoryKafkaBackend::shard_for(std::string_view topic) noexcept {
  return shards_[std::hash<std::string_view>{}(topic) % kShards];
}

std::expected<ProduceResult, core::NodeError> InMemoryKafkaBackend::produce(std::string_view topic,
                                                                            std::optional<std::string> key,
                                                                            std::string value,
                                                                            core::ValueMap headers) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Shard& shard = shard_for(topic);
  std::unique_lock lock(shard.mutex);
  auto it = shard.topics.find(std::string(topic));
  if (it == shard.topics.end()) it = shard.topics.emplace(std::string(topic), std::vector<KafkaMessage>{}).first;
  std::vector<KafkaMessage>& log = it->second;
  // The size before the append is the new message's index: 0 for the first, 2 for the third. The
  // exclusive lock keeps two producers from taking the same offset.
  const std::uint64_t offset = log.size();
  log.push_back(KafkaMessage{it->first, std::move(key), std::move(value), std::move(headers), 0, offset,
                             static_cast<std::int64_t>(now)});
  return ProduceResult{it->first, 0, offset};
}

std::vector<KafkaMessage> InMemoryKafkaBackend::read(std::string_view topic, std::string_view group,
                                                     std::optional<std::uint64_t> max_messages) {
  Shard& shard = shard_for(topic);
  std::shared_lock lock(shard.mutex);
  const auto it = shard.topics.find(std::string(topic));
  // An unknown topic records no position, so later messages are delivered from 0.
  if (it == shard.topics.end()) return {};
  const std::vector<KafkaMessage>& log = it->second;
  // Held until the position is written back, so two readers of one group get consecutive slices
  // and never the same message. The shared shard lock meanwhile stops the log from growing.
  std::lock_guard offsets_lock(offsets_mutex_);
  auto key = std::make_pair(std::string(topic), std::string(group));
  auto pos = offsets_.find(key);
  const std::uint64_t start = pos == offsets_.end() ? 0 : pos->second;
  std::uint64_t end = log.size();
  // With 10 messages, a start of 4 and a limit of 3, 3 is below the 6 left, so the end becomes 7;
  // a limit of 20 leaves it at 10. Comparing with what is left first keeps the sum from
  // overflowing.
  if (max_messages && *max_messages < end - std::min(start, end)) end = start + *max_messages;
  end = std::max(end, start);
  std::vector<KafkaMessage> out;
  if (start < end) {
    out.reserve(end - start);
    out.insert(out.end(), log.begin() + static_cast<std::ptrdiff_t>(start),
               log.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // A group's first read records its position even when nothing was returned.
  if (pos == offsets_.end()) offsets_.emplace(std::move(key), end);
  else pos->second = end;
  return out;
}

std::expected<std::vector<KafkaMessage>, core::NodeError> InMemoryKafkaBackend::consume(std::string_view topic,
                                                                                        std::string_view group,
                                                                                        std::uint64_t max_messages) {
  // A limit of 0 returns nothing and leaves the group where it was.
  return read(topic, group, max_messages);
}

std::expected<std::vector<KafkaMessage>, core::NodeError> InMemoryKafkaBackend::consume_all(std::string_view topic,
                                                                                            std::string_view group) {
  return read(topic, group, std::nullopt);
}

std::expected<void, core::NodeError> InMemoryKafkaBackend::create_topic(std::string_view topic) {
  Shard& shard = shard_for(topic);
  std::unique_lock lock(shard.mutex);
  // An existing topic keeps its messages, so creating it again succeeds and changes nothing.
  shard.topics.try_emplace(std::string(topic));
  return {};
}

std::expected<std::vector<std::string>, core::NodeError> InMemoryKafkaBackend::list_topics() {
  std::vector<std::string> names;
  // Shards are locked one after another, so topics created meanwhile may or may not appear, and
  // the names come in no particular order.
  for (Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [name, log] : shard.topics) names.push_back(name);
  }
  return names;
}

}  // namespace rudivir::nodes::data
