// Runs a private io_context until one operation completes or a deadline passes; the
// listener and WebSocket nodes drive their Asio operations this way from a blocking
// worker. Include only from .cpp files.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace rudivir::nodes {

// True when `done` was set before the deadline; otherwise `cancel` is called, the
// cancelled operation is drained, and the result is false.
template <class Cancel>
bool run_until(boost::asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline,
               Cancel cancel) {
  ioc.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
  }
  if (done) return true;
  cancel();
  ioc.restart();
  ioc.run();
  return false;
}

}  // namespace rudivir::nodes
