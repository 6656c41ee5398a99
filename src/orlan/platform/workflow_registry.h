// Built workflows kept under unique, case-sensitive names: register once, then list,
// inspect, remove or run them by name.
//
//   WorkflowRegistry reg;
//   reg.register_workflow("orders", workflow, "nightly import");
//   auto result = co_await reg.execute("orders", runtime, inputs);
#pragma once

#include "core/timestamp.h"
#include "core/workflow.h"
#include "orlan/orlan_error.h"
#include "runtime/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace rudivir::orlan {

struct WorkflowEntry {
  std::string name;
  std::optional<std::string> description;
  core::WorkflowHandle workflow;
  core::Timestamp registered_at;
};

// No lock of its own: the owner serialises access.
class WorkflowRegistry {
 public:
  // DUPLICATE_HANDLER "workflow '<name>' is already registered"; the existing entry stays.
  std::expected<void, OrlanError> register_workflow(std::string name, core::WorkflowHandle workflow,
                                                    std::optional<std::string> description = std::nullopt);
  const WorkflowEntry* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // In the map's iteration order.
  std::vector<const WorkflowEntry*> list() const;
  std::vector<std::string> names() const;
  std::size_t count() const noexcept { return entries_.size(); }
  // HANDLER_NOT_FOUND "Workflow '<name>' not found in registry".
  std::expected<WorkflowEntry, OrlanError> remove(std::string_view name);
  // The workflow a run by `name` runs: HANDLER_NOT_FOUND "Workflow '<name>' not found in
  // registry" for a name not registered. For callers that drive the run themselves.
  std::expected<core::WorkflowHandle, OrlanError> workflow_to_run(std::string_view name) const;
  // The run as a direct run on `runtime`; a failed run is EXECUTION_ERROR.
  boost::asio::awaitable<std::expected<runtime::ExecutionResult, OrlanError>> execute(
      std::string_view name, std::shared_ptr<runtime::Runtime> runtime, core::ValueMap inputs) const;

 private:
  std::unordered_map<std::string, WorkflowEntry> entries_;
};

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that are exact).
std::string registered_at_text(core::Timestamp t);

}  // namespace rudivir::orlan
