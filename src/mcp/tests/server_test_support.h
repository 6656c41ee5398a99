// Helpers shared by the server-side tests.
#pragma once

#include <algorithm>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "core/log.h"

namespace rudivir::mcp::testing_support {

inline core::Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  return v ? std::move(*v) : core::Value();
}

// Runs a coroutine to completion on a strand of the shared host.
template <class T>
T run(boost::asio::awaitable<T> work) {
  return core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work)).value();
}

inline std::size_t count_events(const core::ScopedLogCapture& capture, std::string_view name) {
  const auto events = capture.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const core::OwnedLogEvent& e) { return e.event == name; }));
}

}  // namespace rudivir::mcp::testing_support
