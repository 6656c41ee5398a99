// The in-process stand-in for a Redis server used by the key-value nodes: plain
// key-value pairs, channels as queues (each message delivered once), append-only
// streams with consumer-group positions, and a seventeen-command interpreter under
// Redis's names and argument orders. Everything lives in memory; every command
// completes before it returns.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::data {

// The part of the id before its first '-' as an unsigned decimal number with an
// optional leading '+'; anything else is 0.
std::uint64_t stream_id_number(std::string_view id) noexcept;

class RedisBackend {
 public:
  virtual ~RedisBackend() = default;
  virtual std::expected<core::Value, core::NodeError> execute_redis_command(std::string_view command,
                                                                            std::span<const core::Value> args) = 0;
};

class InMemoryRedisBackend final : public RedisBackend {
 public:
  std::expected<core::Value, core::NodeError> execute_redis_command(std::string_view command,
                                                                    std::span<const core::Value> args) override;

 private:
  struct Entry {
    std::uint64_t number;
    std::string id;
    core::ValueMap fields;
  };
  template <class V>
  using Map = std::unordered_map<std::string, V>;

  std::mutex values_lock_;
  Map<core::Value> values_;
  std::mutex channels_lock_;
  Map<std::deque<core::Value>> channels_;
  // Lock order: counter, then streams, then groups.
  std::mutex counter_lock_;
  std::uint64_t id_counter_ = 0;
  std::mutex streams_lock_;
  Map<std::vector<Entry>> streams_;
  std::mutex groups_lock_;
  Map<Map<std::uint64_t>> groups_;
};

}  // namespace rudivir::nodes::data
