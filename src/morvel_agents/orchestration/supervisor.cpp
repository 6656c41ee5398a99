/*
 * Passes a task to one worker picked by a router, and supplies a router that takes workers in
 * turn. A supervisor is itself run as an agent, so supervisors can be nested; the run context
 * carries the delegation depth that bounds the nesting. A run passes the governance gate, the
 * depth check and the worker check before the router is asked, and the worker's outcome is
 * returned unchanged.
 */
#include "morvel_agents/orchestration/supervisor.h"

#include <fmt/format.h>

#include "core/log.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

std::string RoutingError::message() const {
  switch (kind) {
    case Kind::NoWorkersAvailable: return "no workers available";
    case Kind::LlmRouterFailed: return fmt::format("LLM router failed after {} retries: {}", retries, last_error.message());
    case Kind::InvalidWorkerName: return fmt::format("router returned invalid worker name: {}", name);
    case Kind::EmptySelection: return "router returned empty selection";
  }
  return "no workers available";
}

std::string RoundRobin::debug_text() const { return fmt::format("RoundRobin {{ index: {} }}", index_.load()); }

// The worker list is held by reference, so it must outlive the awaited call.
asio::awaitable<std::expected<std::shared_ptr<WorkerAgent>, RoutingError>> RoundRobin::route(std::string_view,
                                                                                              const WorkerList& workers) {
  if (workers.empty()) co_return std::unexpected(RoutingError{});
  // The atomic increment returns the old value, so concurrent calls get separate turns. With three
  // workers, turn 4 picks position 1. An empty list returns earlier and uses no turn.
  const std::size_t turn = index_.fetch_add(1);
  co_return workers[turn % workers.size()];
}

std::expected<std::shared_ptr<SupervisorAgent>, WorkerError> SupervisorAgent::create(std::string name, WorkerList workers,
                                                                                     std::shared_ptr<Router> router,
                                                                                     std::uint32_t max_delegation_depth) {
  // Compares each worker with all before it and refuses the list at the first repeated name,
  // before a supervisor is built.
  for (std::size_t i = 1; i < workers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (workers[i]->name() == workers[j]->name()) {
        return std::unexpected(WorkerError{WorkerError::Kind::DuplicateName, workers[i]->name(), {}, {}});
      }
    }
  }
  return std::shared_ptr<SupervisorAgent>(
      new SupervisorAgent(std::move(name), std::move(workers), std::move(router), max_delegation_depth));
}

std::string SupervisorAgent::description() const {
  return fmt::format("Supervisor agent '{}' delegating to workers", name_);
}

// Starts from a fresh context, so depth from an outer run is carried on only through run_in.
BaseAgent::Result SupervisorAgent::run(std::string input) { return run_in(std::move(input), RunContext{}); }

BaseAgent::Result SupervisorAgent::run_in(std::string input, RunContext context) {
  if (auto refused = llm_call_gate(governance_, name_)) co_return std::unexpected(std::move(*refused));
  // A limit of 3 admits depths 0, 1 and 2 and refuses 3; a limit of 0 refuses every unsigned
  // depth.
  if (context.delegation_depth >= max_delegation_depth_) {
    co_return std::unexpected(AgentError::configuration(
        fmt::format("max delegation depth ({}) exceeded for supervisor '{}'", max_delegation_depth_, name_)));
  }
  RunContext inner = context;
  // The worker sees a depth one higher, which is how a nested supervisor reaches the limit.
  inner.delegation_depth = context.delegation_depth + 1;
  if (workers_.empty()) {
    co_return std::unexpected(AgentError::configuration(fmt::format("supervisor '{}' has no workers registered", name_)));
  }
  // The router reads the input first; it is moved into the worker's call only after routing has
  // finished.
  auto routing = router_->route(input, workers_);
  auto chosen = co_await std::move(routing);
  if (!chosen) {
    co_return std::unexpected(
        AgentError::configuration(fmt::format("supervisor '{}' routing failed: {}", name_, chosen.error().message())));
  }
  RUDIVIR_LOG(LogLevel::Debug, kSupervisorTarget, "delegating task to worker", {"supervisor", name_},
              {"worker", (*chosen)->name()}, {"routing", router_->debug_text()});
  std::shared_ptr<BaseAgent> worker = *chosen;
  auto running = run_agent(std::move(worker), std::move(input), inner);
  co_return co_await std::move(running);
}

}  // namespace rudivir::morvel_agents
