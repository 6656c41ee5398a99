/*
 * Awaits the agent's run while this coroutine's own frame owns the handle.
 */
#include "morvel/base_agent.h"

namespace rudivir::morvel {

BaseAgent::Result BaseAgent::run_with_handle(std::string input, std::shared_ptr<const void> handle) {
  auto running = run(std::move(input));
  auto result = co_await std::move(running);
  handle.reset();
  co_return result;
}

}  // namespace rudivir::morvel
