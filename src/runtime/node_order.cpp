#include "runtime/internal/node_order.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::runtime::internal {

namespace {

// Entries kept before expired workflows are swept out.
constexpr std::size_t kSweepAt = 256;

// A node index with the first eight bytes of its id, big-endian, zero-padded: prefixes order
// as the ids do, except that equal prefixes leave the rest of the ids to compare.
struct Keyed {
  std::uint64_t prefix;
  core::NodeIndex index;
};

// Sorts `keyed` by prefix: least significant byte first, one stable counting pass per byte,
// passing over the bytes every entry shares (ids alike in their first bytes and short ids'
// padding). A workflow of ten thousand nodes sorts in a few passes over its entries rather
// than in a comparison sort's hundred thousand comparisons.
void radix_sort_by_prefix(std::vector<Keyed>& keyed) {
  std::vector<Keyed> scratch(keyed.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 256> starts{};
    for (const Keyed& k : keyed) ++starts[(k.prefix >> shift) & 0xFF];
    if (std::find(starts.begin(), starts.end(), keyed.size()) != starts.end()) continue;
    std::size_t at = 0;
    for (std::size_t& start : starts) at += std::exchange(start, at);
    for (const Keyed& k : keyed) scratch[starts[(k.prefix >> shift) & 0xFF]++] = k;
    keyed.swap(scratch);
  }
}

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
  // Sorted on the ids' first eight bytes held in the entry itself; only ids with equal
  // prefixes are compared whole.
  std::vector<Keyed> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = wf.node_id(static_cast<core::NodeIndex>(i));
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < id.size() ? static_cast<unsigned char>(id[b]) : 0U);
    }
    keyed[i] = Keyed{prefix, static_cast<core::NodeIndex>(i)};
  }
  radix_sort_by_prefix(keyed);
  for (auto run = keyed.begin(); run != keyed.end();) {
    auto run_end = std::find_if(run + 1, keyed.end(), [&](const Keyed& k) { return k.prefix != run->prefix; });
    if (run_end - run > 1) {
      std::sort(run, run_end, [&wf](const Keyed& a, const Keyed& b) {
        return std::string_view(wf.node_id(a.index)) < std::string_view(wf.node_id(b.index));
      });
    }
    run = run_end;
  }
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
