// The multi-agent orchestrator: routing rules pick the agents that take part in a run,
// declared dependencies order them into levels, each level runs under a per-call
// concurrency limit, dependents receive their dependencies' answers, and the answers are
// aggregated into one text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/topo_sort.h"
#include "morvel_agents/orchestration/runtime.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kMultiAgentTarget = "morvel_agents::orchestration::multi_agent";

struct Route {
  std::string agent;
  // Absent: the route always matches.
  std::function<bool(const std::string& input)> condition;
};

using Aggregator = std::function<std::string(const OrderedMap<AgentResult>& results)>;

class MultiAgentOrchestrator {
 public:
  void add_agent(std::string name, std::shared_ptr<BaseAgent> agent) {
    agents_.insert(std::move(name), std::move(agent));
    plan_.reset();
  }
  void add_route(Route route) {
    routes_.push_back(std::move(route));
    plan_.reset();
  }
  void add_dependency(const std::string& dependent, const std::string& dependency) {
    dependencies_.add_dependency(dependent, dependency);
    plan_.reset();
  }
  // 0 is taken as 1, with a warning.
  void set_concurrency_limit(std::size_t limit);
  void set_aggregator(Aggregator aggregator) { aggregator_ = std::move(aggregator); }
  void set_governance(std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor) {
    governance_ = std::move(interceptor);
  }
  std::size_t concurrency_limit() const noexcept { return concurrency_limit_; }

  // Runs on a strand of a pool; the orchestrator's fields are only read.
  boost::asio::awaitable<OrchestrationOutcome> orchestrate(std::string input) const;

 private:
  AgentRegistry agents_;
  std::vector<Route> routes_;
  morvel::AgentDependencies dependencies_;
  std::size_t concurrency_limit_ = 10;
  Aggregator aggregator_;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_;

  // The levels of the last selection, kept until the agents, routes or dependencies change:
  // the routes' conditions usually pick the same agents call after call.
  struct Plan;
  class PlanCache {
   public:
    PlanCache() = default;
    // A copy starts empty: the plan is rebuilt on first use.
    PlanCache(const PlanCache&) {}
    PlanCache& operator=(const PlanCache&) {
      reset();
      return *this;
    }
    std::shared_ptr<const Plan> get() const;
    void put(std::shared_ptr<const Plan> plan) const;
    void reset();

   private:
    mutable std::mutex mu_;
    mutable std::shared_ptr<const Plan> plan_;
  };
  PlanCache plan_;
};

}  // namespace rudivir::morvel_agents
