/*
 * Exercises the register of held connections: a checkout returns an id, a checkin removes it, and
 * entries held past the threshold count as leaks. A zero threshold makes entries leaks at once, so
 * no test has to wait. Collecting and scanning only read the register, while a guard ties one
 * entry to a scope.
 */
#include "dudirar_evuvozaz/leak_detector.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(LeakDetectorTest, CheckoutsLeaksAndGuards) {
  auto detector = std::make_shared<LeakDetector>(std::chrono::nanoseconds(0));  // every checkout counts
  const auto a = detector->checkout("handler_a");
  const auto b = detector->checkout("handler_b");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(detector->active_count(), 2u);
  detector->checkin(a);
  detector->checkin(a);   // twice: ignored
  detector->checkin(99);  // never issued: ignored
  auto leaks = detector->collect_leaks();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].location, "handler_b");

  core::ScopedLogCapture capture(core::LogLevel::Warn);
  detector->scan();
  const auto events = capture.events();
  // One warning for the leaking checkout and one closing summary with the total.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "Potential connection leak detected: connection held for 0s (threshold: 0s) at 'handler_b'");
  EXPECT_EQ(events[0].field("checkout_id"), "2");
  EXPECT_EQ(events[1].field("leak_count"), "1");
  EXPECT_EQ(detector->active_count(), 1u);  // reported, still registered

  {
    CheckoutGuard guard(detector, "scoped");
    EXPECT_EQ(detector->active_count(), 2u);
    guard.checkin();
    EXPECT_EQ(detector->active_count(), 1u);
  }
  { CheckoutGuard dropped(detector, "dropped"); }
  // Leaving the scope checked the entry in without an explicit call, so only handler_b remains.
  EXPECT_EQ(detector->active_count(), 1u);

  LeakDetector patient(std::chrono::seconds(30));
  patient.checkout("fresh");
  EXPECT_TRUE(patient.collect_leaks().empty());
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
