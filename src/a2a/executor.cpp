/*
 * Supplies the default execute_as, which drops the caller and forwards to execute, so an executor
 * that needs the principal must override it.
 */
#include "a2a/executor.h"

#include <utility>

namespace rudivir::a2a {

boost::asio::awaitable<ExecutorResult> A2aExecutor::execute_as(RequestContext context, Message message,
                                                               ExecutorEventSink& events,
                                                               std::optional<A2aPrincipal> /*principal*/) {
  co_return co_await execute(std::move(context), std::move(message), events);
}

}  // namespace rudivir::a2a
