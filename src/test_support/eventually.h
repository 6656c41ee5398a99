// Waiting in a test for what another thread or process brings about. The limit only
// bounds a hang: a loaded machine may take many seconds to get there, and a test that
// looks at a fixed moment instead fails for no fault of the code.
#pragma once

#include <chrono>
#include <thread>

namespace rudivir::test_support {

inline constexpr std::chrono::seconds kHangLimit{30};

// Whether `done()` held before `limit` passed, polled every few milliseconds.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace rudivir::test_support
