// Supervisors hand each task to one of their workers, chosen by a router, under a
// governance gate and a limit on how deeply supervisors may nest on one task. The one
// router is round-robin.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_agents/orchestration/agent_common.h"
#include "morvel_agents/orchestration/worker.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kSupervisorTarget = "morvel_agents::orchestration::supervisor";

using WorkerList = std::vector<std::shared_ptr<WorkerAgent>>;

struct RoutingError {
  enum class Kind : std::uint8_t { NoWorkersAvailable, LlmRouterFailed, InvalidWorkerName, EmptySelection };
  Kind kind = Kind::NoWorkersAvailable;
  AgentError last_error;       // LlmRouterFailed
  std::uint32_t retries = 0;   // LlmRouterFailed
  std::string name;            // InvalidWorkerName
  std::string message() const;
};

class Router {
 public:
  virtual ~Router() = default;
  // The router as the delegation event shows it.
  virtual std::string debug_text() const = 0;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<WorkerAgent>, RoutingError>> route(
      std::string_view task, const WorkerList& workers) = 0;
};

// The k-th route of one router (from 0) goes to worker k mod n.
class RoundRobin final : public Router {
 public:
  std::string debug_text() const override;
  boost::asio::awaitable<std::expected<std::shared_ptr<WorkerAgent>, RoutingError>> route(
      std::string_view task, const WorkerList& workers) override;

 private:
  std::atomic<std::size_t> index_{0};
};

class SupervisorAgent final : public BaseAgent, public ContextualAgent {
 public:
  // Fails on the first worker whose name repeats an earlier one's.
  static std::expected<std::shared_ptr<SupervisorAgent>, WorkerError> create(std::string name, WorkerList workers,
                                                                             std::shared_ptr<Router> router,
                                                                             std::uint32_t max_delegation_depth);
  void set_governance(std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor) {
    governance_ = std::move(interceptor);
  }
  const WorkerList& workers() const noexcept { return workers_; }

  std::string name() const override { return name_; }
  std::string description() const override;
  Result run(std::string input) override;
  Result run_in(std::string input, RunContext context) override;

 private:
  SupervisorAgent(std::string name, WorkerList workers, std::shared_ptr<Router> router, std::uint32_t depth)
      : name_(std::move(name)), workers_(std::move(workers)), router_(std::move(router)), max_delegation_depth_(depth) {}

  std::string name_;
  WorkerList workers_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_;
  std::uint32_t max_delegation_depth_;
};

}  // namespace rudivir::morvel_agents
