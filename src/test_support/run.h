// Running coroutines to completion from a test thread: one small thread pool per
// test binary, `run` for any awaitable and `ok` for one whose std::expected result
// must succeed. A failure of either aborts the test binary after reporting it, as
// the test cannot go on without the value.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"

namespace rudivir::test_support {

inline core::async::ThreadPoolHost& test_host() {
  static core::async::ThreadPoolHost host("test", 4);
  return host;
}

// Awaits `op` on the test host and returns what it returns.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  auto result = core::async::block_on(test_host(), std::move(op));
  if (!result) {
    ADD_FAILURE() << "block_on failed: " << result.error().message();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Awaits `op` and returns its value; an error result fails the test.
template <typename T, typename E>
T ok(boost::asio::awaitable<std::expected<T, E>> op) {
  auto result = run(std::move(op));
  if (!result) {
    ADD_FAILURE() << "operation failed: " << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace rudivir::test_support
