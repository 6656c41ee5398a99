// What a node sees of the run it executes in: the run and node ids, the run's
// cancellation token and, when the run has one, its soft time-limit token. The
// runtime builds one per node execution and keeps it alive until the node is done.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace rudivir::core {

// A shared flag that one side sets and any number of holders read. Copies share the
// flag, so a node holding a copy sees a cancellation made through the run's token.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const noexcept { state_->store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return state_->load(std::memory_order_acquire); }

  // True when both copies refer to the same flag.
  bool shares_state_with(const CancellationToken& other) const noexcept {
    return state_ == other.state_;
  }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

// Nodes read the context and never build one; the runtime fills it.
struct ExecutionContext {
  std::string run_id;
  std::string node_id;
  CancellationToken cancellation;
  std::optional<CancellationToken> soft_time_limit;
};

}  // namespace rudivir::core
