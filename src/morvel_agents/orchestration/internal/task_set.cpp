#include "morvel_agents/orchestration/internal/task_set.h"

#include <stdexcept>

namespace rudivir::morvel_agents::internal {

namespace asio = boost::asio;

asio::any_io_executor sibling_strand(const asio::any_io_executor& executor) {
  using PoolStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<PoolStrand>()) return asio::make_strand(strand->get_inner_executor());
  // Fork, not continuation: a continuation would queue every task on the spawning thread.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(
        asio::any_io_executor(asio::prefer(strand->get_inner_executor(), asio::execution::relationship.fork)));
  }
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
  return executor;
}

std::string describe_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked with a non-standard exception";
  }
}

}  // namespace rudivir::morvel_agents::internal
