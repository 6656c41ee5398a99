// Lifecycle events of one workflow run, as the runtime reports them: a run
// started, a node started / completed / failed, a run completed. The runtime
// sends them into the run's event channel (capacity kRunEventChannelCapacity);
// the run's forwarder (events/event_routing.h) turns them into domain events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/duration.h"

namespace rudivir::events {

struct WorkflowStarted {
  std::string run_id;
  std::uint64_t node_count = 0;
  friend bool operator==(const WorkflowStarted&, const WorkflowStarted&) = default;
};

struct NodeStarted {
  std::string node_id;
  std::string type_name;
  friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
};

struct NodeCompleted {
  std::string node_id;
  std::string type_name;
  core::Duration duration;
  friend bool operator==(const NodeCompleted&, const NodeCompleted&) = default;
};

struct NodeFailed {
  std::string node_id;
  std::string type_name;
  std::string error;
  friend bool operator==(const NodeFailed&, const NodeFailed&) = default;
};

struct WorkflowCompleted {
  std::string run_id;
  core::Duration total_duration;
  std::uint64_t nodes_executed = 0;
  friend bool operator==(const WorkflowCompleted&, const WorkflowCompleted&) = default;
};

// One lifecycle event; events of one run are produced in the order things happen.
using ExecutionEvent =
    std::variant<WorkflowStarted, NodeStarted, NodeCompleted, NodeFailed, WorkflowCompleted>;

// Places in a run's event channel; an event offered to a full channel is dropped.
inline constexpr std::size_t kRunEventChannelCapacity = 256;

}  // namespace rudivir::events
