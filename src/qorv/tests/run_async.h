// Runs a trust coroutine to completion on the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "core/async/block_on.h"

namespace rudivir::qorv::testing {

// The coroutine's own result; a failure of the driver itself fails the test.
template <class Awaitable>
auto run(Awaitable op) {
  auto result = core::async::drive_here(std::move(op));
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

}  // namespace rudivir::qorv::testing
