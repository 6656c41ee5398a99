// The lock interface's provided acquire loop, the in-memory lock, and the texts
// of the lock's errors.
#include "task_queue/in_memory_distributed_lock.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "task_queue/tests/test_support.h"

namespace rudivir::task_queue::testing {
namespace {

using core::Duration;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far longer than the sleeps in these tests, so a lease taken with it counts as held until it is
// released.
constexpr Duration kLong = Duration::from_secs(30);

// Runs an operation that should fail and returns its error. An unexpected success is recorded as a
// failure without stopping the test, so a placeholder error is returned for the caller's own
// checks to compare against.
template <typename T>
DistributedLockError error_of(boost::asio::awaitable<std::expected<T, DistributedLockError>> op) {
  auto result = run(std::move(op));
  if (result) {
    ADD_FAILURE() << "expected an error";
    return DistributedLockError::invariant_violated("<no error>");
  }
  return std::move(result.error());
}

void expect_holder_form(const std::string& holder) {
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(holder.size(), 36u);
  auto uuid = core::Uuid::parse(holder);
  // ASSERT returns from this helper only; it keeps the checks below from reading a UUID that did
  // not parse, while the calling test goes on.
  ASSERT_TRUE(uuid) << holder;
  EXPECT_EQ(uuid->version(), 4u);
  EXPECT_EQ(uuid->hyphenated(), holder);  // lower case, hyphenated
}

TEST(DistributedLockErrorTest, Texts) {
  struct Case {
    DistributedLockError error;
    std::string_view text;
  };
  // The cases cover the unit chosen for a duration (0ns, 250ms, 1.5s), a quote in a key that stays
  // unescaped, and fences that are negative or at the top of the 64-bit range.
  const Case cases[] = {
      {DistributedLockError::acquire_timeout("jobs/1", Duration::zero()),
       "lock acquire timed out for key 'jobs/1' after 0ns"},
      {DistributedLockError::acquire_timeout("k", Duration::from_millis(250)), "lock acquire timed out for key 'k' after 250ms"},
      {DistributedLockError::acquire_timeout("k", Duration::from_millis(1500)), "lock acquire timed out for key 'k' after 1.5s"},
      {DistributedLockError::stale_lease("it's", -5), "lease for key 'it's' is stale (fence -5 no longer current)"},
      {DistributedLockError::stale_lease("k", INT64_MAX),
       "lease for key 'k' is stale (fence 9223372036854775807 no longer current)"},
      {DistributedLockError::schema_migration("failed to create locks table: boom"),
       "schema migration failed: failed to create locks table: boom"},
      {DistributedLockError::backend_unsupported("SqlxDistributedLock supports PostgreSQL only in v1"),
       "distributed-lock backend unsupported: SqlxDistributedLock supports PostgreSQL only in v1"},
      {DistributedLockError::invariant_violated("mutex poisoned"), "distributed lock invariant violated: mutex poisoned"},
      {DistributedLockError::duration_out_of_range("wait", Duration::from_secs(10'000'000'000'000'000'000u)),
       "distributed lock wait out of range: 10000000000000000000s reaches past the monotonic clock"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // Only the end of the database text is checked, so its leading words may change without breaking
  // this test.
  EXPECT_TRUE(DistributedLockError::database("x").to_string().ends_with(": x"));
}

// One counter serves all keys of a lock object, and only a granted lease advances it. The exact
// fence numbers below therefore depend on the order of the calls, so an acquisition added in
// between shifts the later ones.
TEST(InMemoryDistributedLockTest, FencesFollowTheOrderOfSuccessfulAcquisitionsAcrossKeys) {
  InMemoryDistributedLock lock;
  ok(lock.ensure_schema());
  auto a = ok(lock.try_acquire("a", kLong));
  auto b = ok(lock.try_acquire("b", kLong));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, "a");
  EXPECT_EQ(a->fence, 1);
  EXPECT_EQ(b->fence, 2);
  expect_holder_form(a->holder);
  EXPECT_NE(a->holder, b->holder);
  // Held, whoever asks: the lock is not re-entrant, and a refusal uses no fence.
  EXPECT_FALSE(ok(lock.try_acquire("a", kLong)));
  // Fences 1 and 2 went to a and b; 3 here shows that the refused attempt on a took none.
  EXPECT_EQ(ok(lock.try_acquire("c", kLong))->fence, 3);
  // An out-of-range ttl is refused before the map is touched.
  EXPECT_EQ(error_of(lock.try_acquire("d", Duration::max())).kind(), DistributedLockError::Kind::DurationOutOfRange);
  EXPECT_EQ(ok(lock.try_acquire("d", kLong))->fence, 4);
  // A second object has its own map and counter.
  InMemoryDistributedLock other;
  auto a2 = ok(other.try_acquire("a", kLong));
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->fence, 1);
  // Both objects gave key a the fence 1, so the holder is all that tells this lease from the
  // current one in the other object.
  EXPECT_EQ(error_of(other.release(*a)).to_string(), "lease for key 'a' is stale (fence 1 no longer current)");
  EXPECT_EQ(error_of(lock.extend(*a2, kLong)).kind(), DistributedLockError::Kind::StaleLease);
}

// Once another caller has taken the key over, the earlier lease can neither extend nor release it,
// so a late holder cannot disturb its successor.
TEST(InMemoryDistributedLockTest, TakeOverMakesTheEarlierLeaseStaleForEver) {
  InMemoryDistributedLock lock;
  // A zero ttl gives a lease that can be taken over at once, so the test needs no sleep.
  auto first = ok(lock.try_acquire("k", Duration::zero()));  // expired at once
  ASSERT_TRUE(first);
  auto second = ok(lock.try_acquire("k", kLong));
  ASSERT_TRUE(second);
  EXPECT_GT(second->fence, first->fence);
  EXPECT_NE(second->holder, first->holder);

  auto e = error_of(lock.extend(*first, kLong));
  EXPECT_EQ(e.kind(), DistributedLockError::Kind::StaleLease);
  // For a stale lease, text() carries the key, and fence() the number of the lease that was
  // presented, not of the current one.
  EXPECT_EQ(e.text(), "k");
  EXPECT_EQ(e.fence(), first->fence);
  EXPECT_EQ(error_of(lock.release(*first)).fence(), first->fence);
  // A lease with the right fence but another holder is not the current one either.
  Lease forged = *second;
  forged.holder = first->holder;
  EXPECT_EQ(error_of(lock.release(forged)).kind(), DistributedLockError::Kind::StaleLease);

  // Extending moves only the expiry: the returned lease has the same key, fence and holder, so
  // copies already handed out stay valid.
  EXPECT_EQ(ok(lock.extend(*second, kLong)), *second);
  ok(lock.release(*second));
  // The first release ended the lease, so a second one with the same lease is an error and not a
  // silent success.
  EXPECT_EQ(error_of(lock.release(*second)).to_string(), "lease for key 'k' is stale (fence 2 no longer current)");
  EXPECT_TRUE(ok(lock.try_acquire("k", kLong)));  // free again
}

// Expiry alone does not make a lease stale; it only lets others take the key. Until someone does,
// the old holder may still extend or release it.
TEST(InMemoryDistributedLockTest, AnExpiredLeaseNobodyTookOverCanBeExtendedAndReleased) {
  InMemoryDistributedLock lock;
  auto lease = ok(lock.try_acquire("k", Duration::from_millis(1)));
  ASSERT_TRUE(lease);
  // Sleeps past the 1 ms ttl so that the lease has run out before it is extended.
  std::this_thread::sleep_for(5ms);
  auto extended = ok(lock.extend(*lease, kLong));
  EXPECT_EQ(extended, *lease);
  EXPECT_FALSE(ok(lock.try_acquire("k", kLong)));  // live again
  EXPECT_EQ(error_of(lock.extend(*lease, Duration::max())).kind(), DistributedLockError::Kind::DurationOutOfRange);
  EXPECT_FALSE(ok(lock.try_acquire("k", kLong)));  // the refused extend changed nothing

  auto short_lease = ok(lock.try_acquire("s", Duration::from_millis(1)));
  std::this_thread::sleep_for(5ms);
  ok(lock.release(*short_lease));
  // The fence goes up by exactly one, so releasing a key neither resets the counter nor uses a
  // number.
  EXPECT_EQ(ok(lock.try_acquire("s", kLong))->fence, short_lease->fence + 1);
}

// Eight threads ask for the same 50 keys, which makes 400 attempts of which exactly 50 may
// succeed.
TEST(InMemoryDistributedLockTest, ConcurrentCallersGetOneLeasePerKeyAndDistinctFences) {
  InMemoryDistributedLock lock;
  constexpr int kThreads = 8, kKeys = 50;
  std::mutex mu;
  std::vector<Lease> granted;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kKeys; ++k) {
        auto got = run(lock.try_acquire("key-" + std::to_string(k), kLong));
        // Inside the thread's lambda a failed ASSERT ends only that thread's loop; the size check
        // after the join then notices missing grants.
        ASSERT_TRUE(got);
        if (*got) {
          // The mutex guards only the shared result vector; the lock under test is called without
          // it, so that its own synchronisation is what gets exercised.
          std::lock_guard g(mu);
          granted.push_back(**got);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(granted.size(), static_cast<std::size_t>(kKeys));
  std::set<std::int64_t> fences;
  std::set<std::string> keys;
  for (const auto& l : granted) {
    fences.insert(l.fence);
    keys.insert(l.key);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(fences.size(), static_cast<std::size_t>(kKeys));
  // With 50 distinct fences, a highest value of 50 shows that the 350 refused attempts used up no
  // numbers.
  EXPECT_EQ(*fences.rbegin(), kKeys);
}

// A lock whose try_acquire answers from a script and records when it was asked.
class ScriptedLock final : public DistributedLock {
 public:
  // One entry per call, failing calls included, so the size is the number of attempts made.
  std::vector<Clock::time_point> attempts;
  std::optional<DistributedLockError> fail_on_attempt_2;
  std::atomic<bool> free{false};

 protected:
  LockOp<void> do_ensure_schema() override { co_return std::expected<void, DistributedLockError>(); }
  LockOp<std::optional<Lease>> do_try_acquire(std::string key, Duration) override {
    attempts.push_back(Clock::now());
    // The current call is already recorded, so a size of 2 means this is the second attempt.
    if (attempts.size() == 2 && fail_on_attempt_2) co_return std::unexpected(*fail_on_attempt_2);
    if (free) co_return std::optional<Lease>(Lease{std::move(key), 1, "h"});
    co_return std::optional<Lease>();
  }
  LockOp<Lease> do_extend(Lease lease, Duration) override { co_return lease; }
  LockOp<void> do_release(Lease) override { co_return std::expected<void, DistributedLockError>(); }
};

// The wait of 120 ms is deliberately no multiple of 50: the last pause has to be cut to 20 ms for
// the final attempt to fall at the deadline.
TEST(DistributedLockAcquireTest, PollsEveryFiftyMillisecondsAndTriesOnceMoreAtTheDeadline) {
  ScriptedLock lock;
  const auto start = Clock::now();
  auto e = error_of(lock.acquire("k", kLong, Duration::from_millis(120)));
  EXPECT_EQ(e.to_string(), "lock acquire timed out for key 'k' after 120ms");  // the requested wait
  // Nominally at 0, 50, 100 and 120 ms; a slow machine may lose one.
  ASSERT_GE(lock.attempts.size(), 3u);
  ASSERT_LE(lock.attempts.size(), 4u);
  EXPECT_LT(lock.attempts.front() - start, 20ms);
  // The last gap is left out because the deadline shortens it; with four attempts only the gaps 0
  // to 50 and 50 to 100 are checked.
  for (std::size_t i = 1; i + 1 < lock.attempts.size(); ++i) {
    EXPECT_GE(lock.attempts[i] - lock.attempts[i - 1], 50ms);
  }
  EXPECT_GE(lock.attempts.back() - start, 120ms);
}

// A zero wait still tries once, so it can succeed on a free key, and it never polls a held one.
TEST(DistributedLockAcquireTest, ZeroWaitMakesExactlyOneAttempt) {
  ScriptedLock held;
  EXPECT_EQ(error_of(held.acquire("k", kLong, Duration::zero())).to_string(),
            "lock acquire timed out for key 'k' after 0ns");
  EXPECT_EQ(held.attempts.size(), 1u);

  ScriptedLock free;
  free.free = true;
  EXPECT_EQ(ok(free.acquire("k", kLong, Duration::zero())).key, "k");
  EXPECT_EQ(free.attempts.size(), 1u);
}

TEST(DistributedLockAcquireTest, AnErrorEndsTheWaitAtOnce) {
  ScriptedLock lock;
  lock.fail_on_attempt_2 = DistributedLockError::database("connection refused");
  // The error comes back unchanged instead of being retried or turned into a timeout, although
  // nearly all of the 5 seconds remain.
  EXPECT_EQ(error_of(lock.acquire("k", kLong, Duration::from_secs(5))), *lock.fail_on_attempt_2);
  EXPECT_EQ(lock.attempts.size(), 2u);
}

TEST(DistributedLockAcquireTest, AWaitPastTheClocksRangeIsRefusedBeforeAnyAttempt) {
  ScriptedLock lock;
  // 10^19 seconds fits an unsigned 64-bit count but is above the signed maximum of about 9.22 *
  // 10^18.
  auto e = error_of(lock.acquire("k", kLong, Duration::from_secs(10'000'000'000'000'000'000u)));
  EXPECT_EQ(e.kind(), DistributedLockError::Kind::DurationOutOfRange);
  EXPECT_TRUE(lock.attempts.empty());
}

TEST(DistributedLockAcquireTest, InMemoryAcquireGetsTheKeyOnceItsHolderReleasesIt) {
  InMemoryDistributedLock lock;
  auto first = ok(lock.try_acquire("k", kLong));
  ASSERT_TRUE(first);
  // The thread uses lock and first by reference, so it must be joined before either goes out of
  // scope.
  std::thread releaser([&] {
    std::this_thread::sleep_for(80ms);
    ok(lock.release(*first));
  });
  const auto start = Clock::now();
  auto second = ok(lock.acquire("k", kLong, Duration::from_secs(10)));
  releaser.join();
  // The first lease had fence 1, and the refused polls in between used none.
  EXPECT_EQ(second.fence, 2);
  // The release comes after about 80 ms; staying far below the 10 second wait shows that acquire
  // returns once the key is free and does not sit out its deadline.
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace rudivir::task_queue::testing
