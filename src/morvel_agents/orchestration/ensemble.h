// Teams that run several members on one task and fold their answers into one: the
// ensemble (same input for everyone, majority vote by default) and the map-reduce agent
// (an optional mapper splits the input, an explicit reducer folds). Both run the same
// map-reduce pipeline, sequentially or with one task per member.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvel_agents/orchestration/agent_common.h"

namespace rudivir::morvel_agents {

using MemberResults = std::vector<AgentOutcome>;
using Reducer = std::function<AgentOutcome(const MemberResults& results)>;
using Mapper = std::function<std::vector<std::string>(const std::string& input)>;
using AgentList = std::vector<std::shared_ptr<BaseAgent>>;

// The responses of the successes joined by a line feed.
AgentOutcome concat(const MemberResults& results);
// The most frequent response; the first seen wins a tie.
AgentOutcome majority_vote(const MemberResults& results);
// The longest response (in bytes), returned unchanged; the first wins a tie.
AgentOutcome best_score(const MemberResults& results);

struct MapReducePipeline {
  AgentList members;
  Reducer reducer;
  Mapper mapper;
  bool parallel = true;

  // Members' outcomes in member order, whatever order they finished in.
  BaseAgent::Result run(std::string input, RunContext context = {}) const;
};

struct EmptyTeamError {
  std::string name;
  bool map_reduce = false;
  // "ensemble agent \"x\" requires at least one member agent", "map-reduce agent \"x\"
  // requires at least one map agent".
  std::string message() const;
};

class EnsembleAgent final : public BaseAgent, public ContextualAgent {
 public:
  static std::expected<std::shared_ptr<EnsembleAgent>, EmptyTeamError> create(std::string name, AgentList members);
  void set_reducer(Reducer reducer) { reducer_ = std::move(reducer); }
  void set_parallel(bool parallel) { parallel_ = parallel; }
  void set_governance(std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor) {
    governance_ = std::move(interceptor);
  }

  std::string name() const override { return name_; }
  std::string description() const override;
  Result run(std::string input) override { return run_in(std::move(input), RunContext{}); }
  Result run_in(std::string input, RunContext context) override;

 private:
  EnsembleAgent(std::string name, AgentList members) : name_(std::move(name)), members_(std::move(members)) {}
  std::string name_;
  AgentList members_;
  Reducer reducer_ = majority_vote;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_;
  bool parallel_ = true;
};

class MapReduceAgent final : public BaseAgent, public ContextualAgent {
 public:
  static std::expected<std::shared_ptr<MapReduceAgent>, EmptyTeamError> create(std::string name, AgentList workers,
                                                                               Reducer reducer);
  void set_reducer(Reducer reducer) { reducer_ = std::move(reducer); }
  void set_mapper(Mapper mapper) { mapper_ = std::move(mapper); }
  void set_parallel(bool parallel) { parallel_ = parallel; }
  void set_governance(std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor) {
    governance_ = std::move(interceptor);
  }

  std::string name() const override { return name_; }
  std::string description() const override;
  Result run(std::string input) override { return run_in(std::move(input), RunContext{}); }
  Result run_in(std::string input, RunContext context) override;

 private:
  MapReduceAgent(std::string name, AgentList workers, Reducer reducer)
      : name_(std::move(name)), workers_(std::move(workers)), reducer_(std::move(reducer)) {}
  std::string name_;
  AgentList workers_;
  Reducer reducer_;
  Mapper mapper_;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_;
  bool parallel_ = true;
};

}  // namespace rudivir::morvel_agents
