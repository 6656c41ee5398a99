/*
 * Pins the behaviour of a session store with time-limited sessions and rotating custody leases.
 * Sessions are created, merged into, read and removed; a hand-moved clock drives expiry without
 * sleeping. For leases, each grant yields a new generation that replaces the previous one, so a
 * test has to carry the newest lease forward into its next transition. The last test races eight
 * threads on one lease.
 */
#include "orlan/lease_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rudivir::orlan {
namespace {

using Kind = LeaseStoreError::Kind;

// A monotonic clock the test moves, in nanoseconds.
struct ManualClock {
  // Shared, so that clock functions already handed to a store see later calls to advance(). The
  // start is 1000 seconds, written in nanoseconds.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  LeaseSessionStore::ClockFn fn() const {
    auto n = ns;
    return [n] { return LeaseSessionStore::Clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

// The second string of each pair is JSON text, so "1" is the number 1. Text that does not parse
// makes value() throw and fails the test.
SessionData data(std::initializer_list<std::pair<const char*, const char*>> items) {
  SessionData out;
  for (auto [k, v] : items) out.emplace(k, core::JsonText::parse(v).value());
  return out;
}

TEST(LeaseSessionStore, IdsDataAndMerge) {
  LeaseSessionStore store(std::chrono::seconds(3600));
  auto id = store.create(data({{"a", "1"}, {"b", "2"}}), std::nullopt);
  ASSERT_TRUE(id);
  // The 5 characters of "sess_" plus 32 more. The character at offset 12 after the prefix is where
  // an undashed version 4 UUID has its version digit.
  ASSERT_EQ(id->size(), 37u);
  EXPECT_TRUE(id->starts_with("sess_"));
  EXPECT_EQ((*id)[5 + 12], '4');
  EXPECT_NE(*id, store.create({}, std::nullopt).value());
  ASSERT_TRUE(store.update(*id, data({{"b", "3"}, {"c", "4"}})));
  // An update merges by key: "b" is replaced, "c" is added and "a" survives.
  EXPECT_EQ(store.get(*id), data({{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(store.update("sess_nope", {}).error().message(), R"(session "sess_nope" not found)");
  EXPECT_FALSE(store.get("sess_nope"));
  EXPECT_TRUE(store.remove(*id));
  EXPECT_FALSE(store.remove(*id));
}

TEST(LeaseSessionStore, ExpiryFromCreationOnly) {
  ManualClock clock;
  LeaseSessionStore store(std::chrono::seconds(10), clock.fn());
  auto a = store.create({}, std::nullopt).value();
  auto b = store.create({}, std::nullopt).value();
  auto zero = store.create({}, 0).value();
  EXPECT_TRUE(store.get(zero));  // no time has passed yet
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(store.get(a));  // exactly at the TTL: still live, and reading does not refresh
  // stored() still includes the expired zero-TTL session, while count() on the next line leaves it
  // out.
  EXPECT_EQ(store.stored(), 3u);
  EXPECT_EQ(store.count(), 2u);  // the zero-TTL one is gone
  clock.advance(std::chrono::nanoseconds(1));
  // Both sessions run out on the same nanosecond, yet "a" is reported as expired and "b" as not
  // found, so "b" has already been dropped by the time it is looked up.
  EXPECT_EQ(store.update(a, {}).error().message(), "session \"" + a + "\" has expired");
  EXPECT_EQ(store.acquire_lease(b).error().message(), "session \"" + b + "\" not found");
  EXPECT_EQ(store.stored(), 0u);
  auto c = store.create({}, std::nullopt).value();
  clock.advance(std::chrono::seconds(11));
  EXPECT_TRUE(store.remove(c));  // an expired but stored session is removed all the same
  store.create({}, std::nullopt).value();
  store.create({}, 1'000'000).value();
  clock.advance(std::chrono::seconds(11));
  // After 11 seconds the session with the default 10-second TTL is purged, and the one given a
  // million seconds stays.
  EXPECT_EQ(store.purge_expired(), 1u);
  EXPECT_EQ(store.count(), 1u);
  store.clear();
  EXPECT_EQ(store.stored(), 0u);
  // A TTL beyond the signed range of seconds never expires.
  auto forever = store.create({}, UINT64_MAX).value();
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(store.get(forever));
}

TEST(LeaseSessionStore, LeasesRotateAndOnlyTheCurrentOneWorks) {
  LeaseSessionStore store(std::chrono::seconds(3600));
  auto id = store.create(data({{"n", "0"}}), std::nullopt).value();
  EXPECT_EQ(store.transition(id, SessionLease{}, {}).error().kind, Kind::StaleLease);  // unleased
  auto first = store.acquire_lease(id);
  ASSERT_TRUE(first);
  // Generations count the grants for one session: 1 from acquire, 2 from the first transition, 3
  // from the steal and 4 from the transition after it.
  EXPECT_EQ(first->generation, 1u);
  auto again = store.acquire_lease(id);
  EXPECT_EQ(again.error().message(),
            "session \"" + id +
                "\" already holds an active custody lease; present it via `transition` or use `steal_lease` to seize "
                "custody");
  auto second = store.transition(id, *first, data({{"n", "1"}}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  auto stale = store.transition(id, *first, data({{"n", "99"}}));
  EXPECT_EQ(stale.error().message(),
            "stale session lease for session \"" + id + "\": lease generation 1 is no longer current");
  EXPECT_EQ(store.get(id), data({{"n", "1"}}));  // the refused call merged nothing
  SessionLease forged = *second;
  // Changes one bit of the secret and keeps the current generation number, so the refusal shows
  // that the number alone is not enough.
  forged.secret[31] ^= 1;
  EXPECT_EQ(store.transition(id, forged, {}).error().kind, Kind::StaleLease);
  auto stolen = store.steal_lease(id);
  EXPECT_EQ(stolen->generation, 3u);
  EXPECT_EQ(store.transition(id, *second, {}).error().kind, Kind::StaleLease);
  EXPECT_EQ(store.transition(id, *stolen, {})->generation, 4u);  // an empty merge still rotates
  auto fresh = store.create({}, std::nullopt).value();
  // Stealing also works on a session that was never leased, and then gives the first generation.
  EXPECT_EQ(store.steal_lease(fresh)->generation, 1u);
  EXPECT_EQ(store.steal_lease("sess_x").error().message(), R"(session "sess_x" not found)");
}

TEST(LeaseSessionStore, OneWinnerAmongConcurrentTransitions) {
  LeaseSessionStore store(std::chrono::seconds(3600));
  for (int round = 0; round < 20; ++round) {
    auto id = store.create({}, std::nullopt).value();
    auto lease = store.acquire_lease(id).value();
    std::atomic<int> wins{0}, stale{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The threads use the id and lease of this round by reference, so they have to be joined
      // before the round ends.
      threads.emplace_back([&] {
        auto next = store.transition(id, lease, {});
        if (next) {
          EXPECT_EQ(next->generation, 2u);
          ++wins;
        } else if (next.error().kind == Kind::StaleLease) {
          ++stale;
        }
      });
    }
    for (auto& t : threads) t.join();
    // One win and seven stale results account for all eight threads, which rules out any other
    // error kind as well as a second winner.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(stale.load(), 7);
  }
}

}  // namespace
}  // namespace rudivir::orlan
