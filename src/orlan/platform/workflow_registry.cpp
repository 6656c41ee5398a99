/*
 * Keeps workflows in a hash map keyed by name and runs them on a runtime the caller supplies.
 * Lookups go through get, and a run first copies the workflow handle out of its entry, so the
 * registry itself is not needed while the run is in progress.
 */
#include "orlan/platform/workflow_registry.h"

namespace rudivir::orlan {

std::expected<void, OrlanError> WorkflowRegistry::register_workflow(std::string name, core::WorkflowHandle workflow,
                                                                    std::optional<std::string> description) {
  if (entries_.contains(name)) {
    return std::unexpected(OrlanError::duplicate_handler("workflow '" + name + "' is already registered"));
  }
  // The name is copied into the entry because the next line moves the original into the map key.
  WorkflowEntry entry{name, std::move(description), std::move(workflow), core::Timestamp::now()};
  entries_.emplace(std::move(name), std::move(entry));
  return {};
}

const WorkflowEntry* WorkflowRegistry::get(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const WorkflowEntry*> WorkflowRegistry::list() const {
  std::vector<const WorkflowEntry*> out;
  out.reserve(entries_.size());
  // The pointers refer into the map: they survive later registrations, because rehashing does not
  // move elements, but removing an entry invalidates its pointer.
  for (const auto& [_, e] : entries_) out.push_back(&e);
  return out;
}

std::vector<std::string> WorkflowRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

namespace {

OrlanError workflow_not_found(std::string_view name) {
  return OrlanError::handler_not_found("Workflow '" + std::string(name) + "' not found in registry");
}

}  // namespace

std::expected<WorkflowEntry, OrlanError> WorkflowRegistry::remove(std::string_view name) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::unexpected(workflow_not_found(name));
  // The entry must be moved out before the erase, which destroys it.
  WorkflowEntry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::expected<core::WorkflowHandle, OrlanError> WorkflowRegistry::workflow_to_run(std::string_view name) const {
  const WorkflowEntry* entry = get(name);
  if (!entry) return std::unexpected(workflow_not_found(name));
  return entry->workflow;
}

// The name is a view that is read once the awaitable starts running, so its text must live until
// then. An unknown name ends the call before the runtime is touched.
boost::asio::awaitable<std::expected<runtime::ExecutionResult, OrlanError>> WorkflowRegistry::execute(
    std::string_view name, std::shared_ptr<runtime::Runtime> runtime, core::ValueMap inputs) const {
  auto workflow = workflow_to_run(name);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  auto result = co_await runtime->execute(std::move(*workflow), std::move(inputs));
  if (!result) co_return std::unexpected(OrlanError::execution(std::move(result.error())));
  co_return std::move(*result);
}

std::string registered_at_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

}  // namespace rudivir::orlan
