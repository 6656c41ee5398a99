// A workflow's node indices in ascending byte order of their ids, computed once per workflow
// and shared by its runs: a run's id-keyed result maps are then filled in order, each entry
// appended at the end, instead of searched into place. Internal to the runtime.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/workflow.h"

namespace rudivir::runtime::internal {

class NodeOrderCache {
 public:
  using Order = std::vector<core::NodeIndex>;

  std::shared_ptr<const Order> sorted_by_id(const core::WorkflowHandle& workflow);

 private:
  struct Entry {
    // A dead workflow's address may be reused by a new one: the weak pointer tells them apart.
    std::weak_ptr<const core::Workflow> workflow;
    std::shared_ptr<const Order> order;
  };
  std::mutex mu_;
  std::unordered_map<const core::Workflow*, Entry> entries_;
};

}  // namespace rudivir::runtime::internal
