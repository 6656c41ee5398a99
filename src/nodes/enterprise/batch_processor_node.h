// BatchProcessorNode: processes a list of items in consecutive batches, the items of a
// batch as concurrent tasks limited by a per-run semaphore. A failed item is recorded
// and skipped ("continue"), ends the run's collecting ("stop"), or is retried with an
// exponential back-off ("retry"). Tasks a "stop" lets go run on in the background; their
// results are counted nowhere.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/async_library_node.h"

namespace rudivir::nodes::enterprise {

class BatchProcessorNode final : public AsyncLibraryNode {
 public:
  static constexpr std::string_view kTypeName = "BatchProcessorNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  struct Settings {
    std::string on_error = "continue";
    std::int64_t batch_size = 100;
    std::int64_t concurrency = 4;
    std::int64_t retry_attempts = 3;
  };
  explicit BatchProcessorNode(Settings settings);

  std::string_view type_name() const noexcept override { return kTypeName; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

// The semaphore's ceiling; a larger effective concurrency is clamped to it.
inline constexpr std::int64_t kMaxBatchPermits = (std::int64_t{1} << 61) - 1;

}  // namespace rudivir::nodes::enterprise
