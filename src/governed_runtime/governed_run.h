// One run of a governed runtime: the memory recall the run requires, then the agent's loop
// with every egress put to the spine interceptor the runner carries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/error.h"
#include "morvel_executor_core/taod.h"

namespace rudivir::governed_runtime {

// Where a run's recalled context comes from: a text, nothing, or an error that holds the
// run.
class MemoryRecallPort {
 public:
  virtual ~MemoryRecallPort() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> recall(
      std::string_view goal) = 0;
};

inline constexpr std::string_view kRecallRefused = "memory recall refused; holding the run (required-by-default): ";

struct GovernedRunState {
  std::shared_ptr<MemoryRecallPort> recall;  // none: the run recalls nothing
  std::optional<std::string> recalled;       // the current run's recalled context
};

// Recalls first when a port is installed (a refusal is a Configuration error and the loop
// never starts; the recalled context then stays empty), hands what was recalled to the
// loop ahead of its system prompt, and returns the loop's result or error unchanged.
boost::asio::awaitable<std::expected<morvel_executor_core::TaodResult, morvel::MorvelError>> governed_runtime_run(
    morvel_executor_core::TaodRunner& runner, GovernedRunState& state, std::string goal);

}  // namespace rudivir::governed_runtime
