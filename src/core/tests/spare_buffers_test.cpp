#include "core/spare_buffers.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::core {
namespace {

std::string with_room(std::size_t bytes) {
  std::string s = "text";
  s.reserve(bytes);
  return s;
}

// Only buffers within the bounds are kept, at most four, the smallest giving way to a
// larger one; a buffer comes back empty with its room, the one asked for fitting the need.
TEST(SpareBuffers, KeepsBoundedBuffersAndHandsThemBackEmpty) {
  SpareBuffers spares;
  EXPECT_EQ(spares.take_largest().capacity(), std::string().capacity());
  spares.recycle(with_room(SpareBuffers::kMinBytes - 1));
  spares.recycle(with_room(SpareBuffers::kMaxBytes + 1));
  EXPECT_LT(spares.take_largest().capacity(), SpareBuffers::kMinBytes);

  for (std::size_t room : {100'000u, 200'000u, 300'000u, 400'000u, 150'000u, 500'000u}) spares.recycle(with_room(room));
  // Kept: 200k, 300k, 400k and 500k (the 100k and then the 150k gave way).
  EXPECT_LT(spares.take(600'000).capacity(), 600'000u);
  std::string fit = spares.take(450'000);
  EXPECT_GE(fit.capacity(), 500'000u);
  EXPECT_TRUE(fit.empty());
  for (std::size_t room : {400'000u, 300'000u, 200'000u}) {
    std::string largest = spares.take_largest();
    EXPECT_GE(largest.capacity(), room);
    EXPECT_LT(largest.capacity(), room + 100'000);
    EXPECT_TRUE(largest.empty());
  }
  EXPECT_LT(spares.take_largest().capacity(), SpareBuffers::kMinBytes);
}

}  // namespace
}  // namespace rudivir::core
