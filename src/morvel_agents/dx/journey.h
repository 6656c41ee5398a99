// Journeys: one agent taken through a fixed sequence of prompt steps, each answer's
// "field: value" lines carried as "{step.field}" context into the prompts that follow.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvel_agents/orchestration/agent_common.h"
#include "morvel_agents/orchestration/ordered_map.h"

namespace rudivir::morvel_agents {

// Filled into prompts in insertion order; a rewritten key keeps its place.
using JourneyContext = OrderedMap<std::string>;
using JourneyHook = std::function<void(const std::string& step, const JourneyContext& context)>;

struct JourneyStep {
  std::string name;
  std::string prompt_template;
  std::vector<std::string> required_fields;
  JourneyHook before;
  // A returned text fails the step.
  std::function<std::optional<std::string>(const std::string& answer)> validate;
  JourneyHook after;
  JourneyHook on_error;
};

struct CompletedStep {
  std::string name;
  std::string response;
  std::map<std::string, std::string> fields;
};

struct JourneyResult {
  std::vector<CompletedStep> steps;
  JourneyContext context;
  bool completed = true;
};

// "key: value" lines (trimmed, both sides non-empty); a later line wins.
std::map<std::string, std::string> parse_response_fields(std::string_view answer);

class JourneyOrchestrator {
 public:
  explicit JourneyOrchestrator(std::string name, std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor = nullptr)
      : name_(std::move(name)), interceptor_(std::move(interceptor)) {}
  void add_step(JourneyStep step) { steps_.push_back(std::move(step)); }
  const std::string& name() const noexcept { return name_; }
  std::size_t step_count() const noexcept { return steps_.size(); }

  // Runs the steps from `resume_from_step` (0 when absent) to the last; no partial result.
  boost::asio::awaitable<std::expected<JourneyResult, AgentError>> run(std::shared_ptr<BaseAgent> agent,
                                                                       JourneyContext initial_context,
                                                                       std::optional<std::size_t> resume_from_step) const;

 private:
  std::string name_;
  std::vector<JourneyStep> steps_;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor_;
};

}  // namespace rudivir::morvel_agents
