#include "runtime/internal/node_order.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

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
  const core::Workflow& wf = *workflow;
  const std::size_t n = wf.node_count();
  // Sorted on the ids' first eight bytes held in the entry itself, so most comparisons touch
  // no string; equal prefixes fall back to the whole ids.
  struct Keyed {
    std::uint64_t prefix;
    core::NodeIndex index;
  };
  std::vector<Keyed> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = wf.node_id(static_cast<core::NodeIndex>(i));
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < id.size() ? static_cast<unsigned char>(id[b]) : 0U);
    }
    keyed[i] = Keyed{prefix, static_cast<core::NodeIndex>(i)};
  }
  std::sort(keyed.begin(), keyed.end(), [&wf](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return std::string_view(wf.node_id(a.index)) < std::string_view(wf.node_id(b.index));
  });
  auto order = std::make_shared<Order>(n);
  for (std::size_t i = 0; i < n; ++i) (*order)[i] = keyed[i].index;
  std::lock_guard lock(mu_);
  if (entries_.size() >= kSweepAt) {
    std::erase_if(entries_, [](const auto& e) { return e.second.workflow.expired(); });
  }
  entries_.insert_or_assign(workflow.get(), Entry{workflow, order});
  return order;
}

}  // namespace rudivir::runtime::internal
