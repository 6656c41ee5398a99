#include "core/duration.h"

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

TEST(Duration, Text) {
  struct Case {
    Duration d;
    std::string_view text;
  };
  Case cases[] = {
      {Duration::zero(), "0ns"},
      {Duration::from_nanos(7), "7ns"},
      {Duration::from_nanos(1500), "1.5\u00b5s"},
      {Duration::from_micros(7), "7\u00b5s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_millis(50), "50ms"},
      {Duration::from_nanos(1'000'001), "1.000001ms"},
      {Duration::from_secs(5), "5s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_secs(60), "60s"},
      {*Duration::from_parts(1, 1), "1.000000001s"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.text(), c.text);
  EXPECT_EQ(duration_text(std::chrono::milliseconds(200)), "200ms");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(-5)), "0ns");
}

TEST(Duration, Arithmetic) {
  EXPECT_FALSE(Duration::from_parts(UINT64_MAX, 1'000'000'000));
  EXPECT_EQ(*Duration::from_parts(2, 1'500'000'000), Duration::from_millis(3500));
  EXPECT_EQ(Duration::max().saturating_add(Duration::from_nanos(1)), Duration::max());
  EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(2)), Duration::zero());
  EXPECT_EQ(*Duration::from_secs(2).checked_sub(Duration::from_millis(500)), Duration::from_millis(1500));
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Duration::from_nanos_u128(static_cast<unsigned __int128>(UINT64_MAX) * 2'000'000'000), Duration::max());
}

}  // namespace
}  // namespace rudivir::core
