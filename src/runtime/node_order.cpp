#include "runtime/internal/node_order.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace rudivir::runtime::internal {

namespace {

// Entries kept before expired workflows are swept out.
constexpr std::size_t kSweepAt = 256;

}  // namespace

std::shared_ptr<const NodeOrderCache::Order> NodeOrderCache::sorted_by_id(
    const core::WorkflowHandle& workflow) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(workflow.get());
    if (it != entries_.end() && it->second.workflow.lock() == workflow) return it->second.order;
  }
  auto order = std::make_shared<Order>(workflow->node_count());
  std::iota(order->begin(), order->end(), core::NodeIndex{0});
  const core::Workflow& wf = *workflow;
  std::sort(order->begin(), order->end(), [&wf](core::NodeIndex a, core::NodeIndex b) {
    return std::string_view(wf.node_id(a)) < std::string_view(wf.node_id(b));
  });
  std::lock_guard lock(mu_);
  if (entries_.size() >= kSweepAt) {
    std::erase_if(entries_, [](const auto& e) { return e.second.workflow.expired(); });
  }
  entries_.insert_or_assign(workflow.get(), Entry{workflow, order});
  return order;
}

}  // namespace rudivir::runtime::internal
