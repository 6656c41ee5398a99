// The interface every runnable agent offers to the code that schedules agents, and the
// record of one successful run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/uuid.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

struct AgentResult {
  std::string response;
  core::Uuid session_id;
  std::uint64_t total_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t iterations = 0;
  std::uint32_t tool_calls_made = 0;
  friend bool operator==(const AgentResult&, const AgentResult&) = default;
};

// Held through shared handles; implementations must allow runs from several tasks at once.
class BaseAgent {
 public:
  using Result = boost::asio::awaitable<std::expected<AgentResult, MorvelError>>;

  virtual ~BaseAgent() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual Result run(std::string input) = 0;
  // run(), keeping `handle` alive until it has completed and releasing it right after; the
  // handle is never read. Abandoning the operation releases it at once.
  virtual Result run_with_handle(std::string input, std::shared_ptr<const void> handle);
};

}  // namespace rudivir::morvel
