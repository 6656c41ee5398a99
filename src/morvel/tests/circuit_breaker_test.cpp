/*
 * Drives a CircuitBreakerRegistry through Closed, Open and HalfOpen by recording outcomes and
 * asking can_execute, with time moved by hand so that no test sleeps. Fixture joins a registry to
 * a TestClock that the test can still reach, and its open() helper brings an id to Open as a
 * starting point. The first tests pin the state rules to exact times. The later ones race threads
 * on one id, or switch between registries and ids, to show that no failure is lost and no call
 * lands on another breaker. Several expected times rest on the default config, which must keep a
 * 30 second open duration and close after two successes.
 */
#include "morvel/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::morvel {
namespace {

using namespace std::chrono_literals;

// Time stands still until advance() is called, so a remaining time can be compared to the exact
// millisecond.
class TestClock final : public MonotonicClockSource {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  // Atomic because can_execute and record_failure may read the time from several threads at once.
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

struct Fixture {
  // Declared before registry because members are initialised in declaration order and the
  // constructor passes this pointer to the registry. The other way round, the registry would be
  // handed a pointer that does not exist yet.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  CircuitBreakerRegistry registry;
  explicit Fixture(CircuitBreakerConfig defaults = {}) : registry(defaults, clock) {}
  void open(std::string_view id) {
    // Reads the threshold from the registry's defaults, so it suits ids that still use them. A
    // threshold of 0 is raised to 1, since the loop would otherwise record nothing and the breaker
    // would stay Closed.
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(registry.default_config().failure_threshold, 1); ++i) {
      registry.record_failure(id);
    }
    // A fatal assertion returns from this helper only, so the calling test runs on after a failure
    // here.
    ASSERT_EQ(registry.state(id), CircuitState::Open);
  }
};

TEST(CircuitBreaker, FailureThresholdOpensAndASuccessResetsTheCount) {
  Fixture f({.failure_threshold = 3});
  f.registry.record_failure("a");
  f.registry.record_failure("a");
  f.registry.record_success("a");
  // The success set the count back to 0, so these two failures make 2 of 3. Without the reset they
  // would be the third and fourth and the breaker would be Open already.
  f.registry.record_failure("a");
  f.registry.record_failure("a");
  EXPECT_EQ(f.registry.state("a"), CircuitState::Closed);
  f.registry.record_failure("a");
  EXPECT_EQ(f.registry.state("a"), CircuitState::Open);
  f.registry.record_failure("a");  // no change while Open
  EXPECT_EQ(f.registry.transitions("a"), 1u);

  // A threshold of 0 behaves like 1: the breaker starts Closed and the first failure opens it.
  Fixture zero({.failure_threshold = 0});
  zero.registry.record_failure("z");
  EXPECT_EQ(zero.registry.state("z"), CircuitState::Open);
}

TEST(CircuitBreaker, OpenRejectsWithTheTimeLeftThenAdmitsOneProbe) {
  Fixture f;
  f.open("a");
  f.clock->advance(10s);
  // Ten of the 30 seconds have passed, which leaves 20,000 ms.
  auto rejected = f.registry.can_execute("a");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().agent_id, "a");
  EXPECT_EQ(rejected.error().state, CircuitState::Open);
  EXPECT_EQ(rejected.error().remaining_ms, 20'000u);
  EXPECT_EQ(f.registry.state("a"), CircuitState::Open);

  // Exactly 30 seconds have now passed, so the end of the open period already counts as over. The
  // change to HalfOpen is made by the can_execute call that is let through, not by the clock.
  f.clock->advance(20s);
  EXPECT_EQ(f.registry.state("a"), CircuitState::Open);  // state applies no time-based change
  ASSERT_TRUE(f.registry.can_execute("a"));
  EXPECT_EQ(f.registry.state("a"), CircuitState::HalfOpen);
  // One probe in flight: the next caller waits for its outcome.
  auto busy = f.registry.can_execute("a");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().state, CircuitState::HalfOpen);
  // A HalfOpen refusal has no time to report, because it ends when the running probe reports back
  // and not at a set moment.
  EXPECT_FALSE(busy.error().remaining_ms);

  f.registry.record_success("a");  // 1 of 2 successes: a second probe may go
  EXPECT_EQ(f.registry.state("a"), CircuitState::HalfOpen);
  ASSERT_TRUE(f.registry.can_execute("a"));
  EXPECT_FALSE(f.registry.can_execute("a"));
  f.registry.record_success("a");
  EXPECT_EQ(f.registry.state("a"), CircuitState::Closed);
  EXPECT_TRUE(f.registry.can_execute("a"));
}

TEST(CircuitBreaker, AFailedProbeReopensForAFullDuration) {
  Fixture f;
  f.open("a");
  f.clock->advance(30s);
  ASSERT_TRUE(f.registry.can_execute("a"));
  f.clock->advance(5s);
  // The new open period starts at the failure, 35 seconds in, and not when the probe was let
  // through at 30. At 64 seconds one second is left, and at 65 the next probe may go.
  f.registry.record_failure("a");
  EXPECT_EQ(f.registry.state("a"), CircuitState::Open);
  f.clock->advance(29s);
  auto r = f.registry.can_execute("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().remaining_ms, 1'000u);
  f.clock->advance(1s);
  EXPECT_TRUE(f.registry.can_execute("a"));

  // No probes allowed beyond the first one when half_open_max_calls is 0.
  Fixture none({.half_open_max_calls = 0});
  none.open("b");
  none.clock->advance(30s);
  EXPECT_TRUE(none.registry.can_execute("b"));
  none.registry.record_success("b");
  EXPECT_FALSE(none.registry.can_execute("b"));
}

TEST(CircuitBreaker, RegisterResetAndUnknownIds) {
  Fixture f;
  // An id nobody has used reads as Closed with no transitions, and resetting such an id is
  // harmless and adds no transition.
  EXPECT_EQ(circuit_state_name(f.registry.state("new")), "Closed");
  EXPECT_EQ(f.registry.transitions("new"), 0u);
  f.registry.reset("never-seen");
  EXPECT_EQ(f.registry.transitions("never-seen"), 0u);

  f.open("a");
  // Registering an id again replaces its breaker: the Open state is gone and the new config
  // applies, so one failure opens it. The clock has not moved since, so the whole 5 seconds
  // remain.
  f.registry.register_breaker("a", {.failure_threshold = 1, .open_duration = 5s});
  EXPECT_EQ(f.registry.state("a"), CircuitState::Closed);
  f.registry.record_failure("a");
  EXPECT_EQ(f.registry.state("a"), CircuitState::Open);
  EXPECT_EQ(f.registry.can_execute("a").error().remaining_ms, 5'000u);

  f.open("b");
  f.registry.reset_all();
  EXPECT_EQ(f.registry.state("a"), CircuitState::Closed);
  EXPECT_EQ(f.registry.state("b"), CircuitState::Closed);
  f.open("b");
  f.registry.reset("b");
  EXPECT_EQ(f.registry.state("b"), CircuitState::Closed);

  EXPECT_EQ(check_agent_id("").error(), "invalid agent ID: agent ID must not be empty");
  EXPECT_TRUE(check_agent_id("x"));
  EXPECT_EQ(circuit_state_name(CircuitState::HalfOpen), "HalfOpen");
  EXPECT_EQ(circuit_state_name(CircuitState::Open), "Open");
}

TEST(CircuitBreaker, RacingCallersGetOneFirstProbe) {
  // Repeated with a fresh fixture because one round may happen to run without any real overlap
  // between the threads.
  for (int round = 0; round < 20; ++round) {
    Fixture f({.half_open_max_calls = 1});
    f.open("a");
    f.clock->advance(30s);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (f.registry.can_execute("a")) admitted.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    // No caller reports an outcome, so the first probe stays in flight and the other 399 of the
    // 400 calls must be refused. A second admission would mean that two threads both made the step
    // from Open to HalfOpen.
    EXPECT_EQ(admitted.load(), 1);
  }
}

TEST(CircuitBreaker, EightThreadsOnOneBreakerLoseNoFailure) {
  Fixture f({.failure_threshold = 8 * 1000});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 999; ++i) f.registry.record_failure("shared");
      (void)f.registry.can_execute("shared");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.registry.state("shared"), CircuitState::Closed);  // 7992 failures
  // These 8 bring the total to exactly 8,000. If even one of the threads' updates had been lost,
  // the count would end at 7,999 or less and the breaker would still be Closed.
  for (int i = 0; i < 8; ++i) f.registry.record_failure("shared");
  EXPECT_EQ(f.registry.state("shared"), CircuitState::Open);
}

TEST(CircuitBreaker, BreakersAreKeptApartAcrossRegistriesAndSimilarIds) {
  // One thread going back and forth between registries and ids must always reach the
  // breaker of the registry and id it names.
  const std::string long_id(200, 'x');
  const std::string long_other = long_id.substr(0, 199) + "y";
  // Pairs that a careless lookup could mix up: one id a prefix of the other, the same letters in
  // another order, long ids that differ in the last character, and lengths of 48 and 49.
  const std::pair<std::string, std::string> cases[] = {
      {"agent", "agent-2"}, {"agent-2", "agent"}, {"ab", "ba"}, {long_id, long_other}, {long_id.substr(0, 48), long_id.substr(0, 49)}};
  for (const auto& [opened, other] : cases) {
    SCOPED_TRACE(opened.size());
    Fixture first({.failure_threshold = 1});
    Fixture second({.failure_threshold = 1});
    // Both registries are used with the same id before the failure, so anything a thread remembers
    // about that id exists for both when their states part.
    EXPECT_TRUE(second.registry.can_execute(opened));
    EXPECT_TRUE(first.registry.can_execute(opened));
    first.registry.record_failure(opened);
    EXPECT_FALSE(first.registry.can_execute(opened));
    EXPECT_TRUE(second.registry.can_execute(opened));
    EXPECT_TRUE(first.registry.can_execute(other));
    EXPECT_FALSE(first.registry.can_execute(opened));
    EXPECT_EQ(second.registry.state(opened), CircuitState::Closed);
  }
}

TEST(CircuitBreaker, ReplacementReachesThreadsThatUsedTheOldBreaker) {
  constexpr int kThreads = 8;
  Fixture f;
  // One place more than there are workers, because the main thread takes part in both waits.
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Calls racing the replacements below act on one breaker or the other.
      for (int i = 0; i < 2000; ++i) {
        if (f.registry.can_execute("a")) {
          if (i % 3 == 0) f.registry.record_failure("a");
          else f.registry.record_success("a");
        }
      }
      sync.arrive_and_wait();  // done calling
      sync.arrive_and_wait();  // the last replacement is in place
      f.registry.record_failure("a");
    });
  }
  // Thresholds cycle through 1 to 4, so the breakers being replaced are in varying states while
  // the workers call them.
  for (std::uint32_t i = 0; i < 200; ++i) f.registry.register_breaker("a", {.failure_threshold = 1 + i % 4});
  sync.arrive_and_wait();
  // Placed between the two waits: no worker is calling now, so the new breaker starts with no
  // failures and gets exactly one from each of the 8 threads. A failure sent to an old breaker
  // would leave the count at 7 and the state Closed.
  f.registry.register_breaker("a", {.failure_threshold = kThreads});
  sync.arrive_and_wait();
  // Each thread remembers a breaker from before; its one failure must still reach the new one.
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.registry.state("a"), CircuitState::Open);
}

}  // namespace
}  // namespace rudivir::morvel
