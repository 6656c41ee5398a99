// RateLimitedAPINode: one HTTP request per execution after a token-bucket admission
// (generic cell rate algorithm). The bucket lives with the node, one per effective
// rate and burst, so consecutive executions share it; a request not admitted within
// `max_wait_ms` is answered locally with 429.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

// Theoretical arrival time in nanoseconds on the monotonic clock; 0 is empty.
class CellRateBucket {
 public:
  CellRateBucket(double requests_per_second, std::uint32_t burst);
  // Admits (and books the slot) or refuses at `now_ns`.
  bool try_admit(std::uint64_t now_ns);
  std::uint64_t emission_interval() const noexcept { return interval_; }

 private:
  std::uint64_t interval_;
  std::uint64_t tolerance_;
  std::atomic<std::uint64_t> tat_{0};
};

class RateLimitedAPINode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "RateLimitedAPINode";

  struct Settings {
    double requests_per_second = 10;
    std::int64_t max_wait_ms = 5000;
    std::uint32_t burst_size = 5;
    bool allow_private_targets = true;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit RateLimitedAPINode(Settings settings);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<CellRateBucket> bucket_for(double rate, std::uint32_t burst) const;

  Settings settings_;
  mutable std::mutex buckets_mutex_;
  mutable std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<CellRateBucket>> buckets_;
};

}  // namespace rudivir::nodes
