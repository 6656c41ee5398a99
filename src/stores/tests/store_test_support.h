// Helpers for the store suites: run an operation to completion from the test
// thread and unwrap its result.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"

namespace rudivir::stores::testing {

inline core::async::ThreadPoolHost& test_host() {
  static core::async::ThreadPoolHost host("stores-test", 4);
  return host;
}

// Awaits `op` on the test host and returns its std::expected result.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  auto result = core::async::block_on(test_host(), std::move(op));
  if (!result) {
    ADD_FAILURE() << "block_on failed: " << result.error().message();
    std::abort();
  }
  return std::move(*result);
}

// Awaits `op` and returns its value, failing the test on a store error.
template <typename T, typename E>
T ok(boost::asio::awaitable<std::expected<T, E>> op) {
  auto result = run(std::move(op));
  if (!result) {
    ADD_FAILURE() << "store error: " << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace rudivir::stores::testing
