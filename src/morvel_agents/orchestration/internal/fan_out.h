// Agents run side by side on the caller's executor, their outcomes collected in completion
// order. The agents are run by a few worker tasks that take the next agent as soon as they
// are free: a worker starts on the caller's strand at once, so agents that answer without
// waiting all run in the first worker, one after another, with no task of their own; when an
// agent waits (a model call, a timer) control comes back to the caller, which starts another
// worker for the agents still to run. Every agent is thus under way before the caller waits,
// as with one task per agent, at a fraction of the cost for short agents. With a semaphore,
// an agent runs only while its worker holds a permit. Destroying the fan-out cancels the
// workers still running; they finish on their own and write only into state they share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvel_agents/orchestration/agent_common.h"

namespace rudivir::core::async {
class Semaphore;
}

namespace rudivir::morvel_agents::internal {

struct FanOutJob {
  std::size_t count = 0;
  // The agent at a position; what it returns must live as long as the job (capture owners).
  std::function<const std::shared_ptr<BaseAgent>&(std::size_t)> agent_at;
  std::string input;                // what every agent is given...
  std::vector<std::string> inputs;  // ...unless this holds one input per agent
  std::shared_ptr<core::async::Semaphore> permits;  // absent: no limit
};

struct FanOutFinished {
  std::optional<AgentOutcome> outcome;  // absent when the agent's run threw
  std::string failure;                  // then: what ended it
};

class AgentFanOut {
 public:
  AgentFanOut(boost::asio::any_io_executor executor, FanOutJob job);
  AgentFanOut(const AgentFanOut&) = delete;
  AgentFanOut& operator=(const AgentFanOut&) = delete;
  ~AgentFanOut();

  std::size_t pending() const noexcept;

  // The position of an agent that has finished, without waiting or starting anything.
  std::optional<std::size_t> try_next();
  // The position of the next agent to finish, starting workers as needed; nothing when none
  // is pending or the wait was cancelled.
  boost::asio::awaitable<std::optional<std::size_t>> next();
  // What the agent at a position returned by try_next/next left; move from it once.
  FanOutFinished& finished(std::size_t position);

  struct State;  // shared with the workers; defined with them

 private:
  std::shared_ptr<State> state_;
  std::size_t collected_ = 0;
};

}  // namespace rudivir::morvel_agents::internal
