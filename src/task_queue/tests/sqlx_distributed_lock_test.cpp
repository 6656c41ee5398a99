// The PostgreSQL lock against the real server: schema, take-over by the database
// clock, stale leases, exclusive grants under concurrency, and refusal of every
// other back end.
#include "task_queue/sqlx_distributed_lock.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "task_queue/tests/test_support.h"

namespace rudivir::task_queue::testing {
namespace {

using core::Duration;
using namespace std::chrono_literals;

// Long enough that no lease taken with it runs out during a test. A second grant on such a key
// therefore means that exclusion failed, not that time passed.
constexpr Duration kLong = Duration::from_secs(60);

// Runs an operation that has to fail and hands back its error. A function that returns a value
// cannot use the ASSERT macros, so an unexpected success is recorded as a failure and a
// placeholder error lets the caller carry on.
template <typename T>
DistributedLockError error_of(boost::asio::awaitable<std::expected<T, DistributedLockError>> op) {
  auto result = run(std::move(op));
  if (result) {
    ADD_FAILURE() << "expected an error";
    return DistributedLockError::invariant_violated("<no error>");
  }
  return std::move(result.error());
}

TEST(SqlxDistributedLockTest, TtlIsSentAsWholeMillisecondsSaturating) {
  struct Case {
    Duration ttl;
    std::int64_t millis;
  };
  // Fractions of a millisecond are cut off, not rounded: 1999 microseconds become 1. The case in
  // seconds is the largest whole number of seconds that still fits, 807 below INT64_MAX once
  // multiplied by 1000; anything beyond the range stops at INT64_MAX.
  const Case cases[] = {
      {Duration::zero(), 0},
      {Duration::from_micros(400), 0},
      {Duration::from_micros(1999), 1},
      {Duration::from_millis(1500), 1500},
      {Duration::from_secs(9'223'372'036'854'775), 9'223'372'036'854'775'000},
      {Duration::max(), INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlxDistributedLock::ttl_millis(c.ttl), c.millis) << c.ttl.text();
}

TEST(SqlxDistributedLockTest, OtherBackEndsAreRefusedAndNothingIsCreated) {
  auto db = TestDatabase::open(SqlTarget::Sqlite);
  ASSERT_TRUE(db);
  SqlxDistributedLock lock(db->pool());
  auto e = error_of(lock.ensure_schema());
  EXPECT_EQ(e.kind(), DistributedLockError::Kind::BackendUnsupported);
  EXPECT_EQ(e.to_string(), "distributed-lock backend unsupported: SqlxDistributedLock supports PostgreSQL only in v1");
  // sqlite_master lists every table and index of the database, so a count of 0 shows that the
  // refusal came before the first CREATE statement.
  auto rows = db->pool().query("SELECT COUNT(*) AS n FROM sqlite_master");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().get_i64("n").value(), 0);
}

TEST(SqlxDistributedLockTest, AClosedPoolIsASchemaErrorThenADatabaseError) {
  auto db = TestDatabase::open(SqlTarget::Sqlite);
  ASSERT_TRUE(db);
  // The test closes this pool, so it opens one of its own and leaves the pool of the test database
  // usable.
  auto pool = sql::Pool::open(db->url());
  ASSERT_TRUE(pool);
  SqlxDistributedLock lock(*pool);
  pool->close();
  // Set-up first needs a connection to find out which back end it has, and reports that failure as
  // a schema error. The lease operations below report the same closed pool as a database error.
  auto schema = error_of(lock.ensure_schema());
  EXPECT_EQ(schema.kind(), DistributedLockError::Kind::SchemaMigration);
  EXPECT_TRUE(schema.to_string().starts_with(
      "schema migration failed: failed to acquire connection for backend detection: "))
      << schema.to_string();
  EXPECT_EQ(error_of(lock.try_acquire("k", kLong)).kind(), DistributedLockError::Kind::Database);
  // The lease is invented, but that does not matter: the call fails for want of a connection
  // before a fence could be compared.
  EXPECT_EQ(error_of(lock.release(Lease{"k", 1, "h"})).kind(), DistributedLockError::Kind::Database);
}

class SqlxDistributedLockPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = TestDatabase::open(SqlTarget::Postgres);
    // On this path lock stays null, so no test body may run after it.
    if (!db) return skip_unavailable("PostgreSQL");
    lock = std::make_shared<SqlxDistributedLock>(db->pool());
    ok(lock->ensure_schema());
  }

  // A second lock object over its own pool, as another process would have.
  std::shared_ptr<SqlxDistributedLock> other_process() {
    auto pool = sql::Pool::open(db->url());
    if (!pool) {
      ADD_FAILURE() << pool.error().detailed();
      // There is no lock to return without a pool, and a null pointer would only crash later in
      // the calling test, so the process stops here with the reason already recorded.
      std::abort();
    }
    return std::make_shared<SqlxDistributedLock>(std::move(*pool));
  }

  // Members are destroyed in reverse order, so the lock goes before the database whose pool it was
  // given.
  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<SqlxDistributedLock> lock;
};

TEST_F(SqlxDistributedLockPgTest, SchemaObjectsExistAndASecondRunSucceeds) {
  ok(lock->ensure_schema());
  ok(other_process()->ensure_schema());
  auto rows = db->pool().query(
      "SELECT COUNT(*) AS n FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relname IN "
      "('_rudivir_locks', '_rudivir_lock_fence', 'idx_rudivir_locks_expires_at')");
  ASSERT_TRUE(rows) << rows.error().detailed();
  EXPECT_EQ(rows->front().get_i64("n").value(), 3);
}

TEST_F(SqlxDistributedLockPgTest, OneLiveLeasePerKeyWhoeverAsks) {
  auto first = ok(lock->try_acquire("k", kLong));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "k");
  // A holder is 36 characters long, the length of a UUID written with hyphens.
  EXPECT_EQ(first->holder.size(), 36u);
  EXPECT_FALSE(ok(lock->try_acquire("k", kLong)));
  EXPECT_FALSE(ok(other_process()->try_acquire("k", kLong)));
  // Each attempt draws from the sequence: fences grow across keys, with gaps.
  auto next = ok(lock->try_acquire("other", kLong));
  ASSERT_TRUE(next);
  // The two refused attempts used up numbers as well. If the first grant got fence 1, they drew 2
  // and 3 and this grant gets 4, which is above 1 + 1.
  EXPECT_GT(next->fence, first->fence + 1);
}

TEST_F(SqlxDistributedLockPgTest, AfterExpiryByTheDatabaseClockAnotherProcessTakesOver) {
  auto first = ok(lock->try_acquire("k", Duration::from_micros(400)));  // sent as 0 ms
  ASSERT_TRUE(first);
  // A lease of 0 ms ends at the moment it is granted; the pause makes sure the database clock has
  // moved past that moment.
  std::this_thread::sleep_for(5ms);
  auto other = other_process();
  auto second = ok(other->try_acquire("k", kLong));
  ASSERT_TRUE(second);
  EXPECT_GT(second->fence, first->fence);
  EXPECT_NE(second->holder, first->holder);

  // Extending and releasing a lease that was taken over give the same text, which names the fence
  // of the lease presented and not that of the present holder.
  const std::string stale_text = fmt::format("lease for key 'k' is stale (fence {} no longer current)", first->fence);
  EXPECT_EQ(error_of(lock->extend(*first, kLong)).to_string(), stale_text);
  EXPECT_EQ(error_of(lock->release(*first)).to_string(), stale_text);

  // That this still works also shows that the stale release above left the row of the second lease
  // alone.
  EXPECT_EQ(ok(lock->extend(*second, kLong)), *second);  // any object may present a lease
  ok(other->release(*second));
  EXPECT_EQ(error_of(other->release(*second)).kind(), DistributedLockError::Kind::StaleLease);
  auto rows = db->pool().query("SELECT COUNT(*) AS n FROM _rudivir_locks");
  EXPECT_EQ(rows->front().get_i64("n").value(), 0);
}

TEST_F(SqlxDistributedLockPgTest, ExtendCountsFromNowEvenAfterTheOldEndPassed) {
  // The lease has run out by the time it is extended, but nobody has taken the key, so its fence
  // is still the current one and the extension is granted.
  auto lease = ok(lock->try_acquire("k", Duration::zero()));
  ASSERT_TRUE(lease);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ok(lock->extend(*lease, kLong)), *lease);
  EXPECT_FALSE(ok(other_process()->try_acquire("k", kLong)));
  auto rows = db->pool().query(
      "SELECT fence, holder, CAST(EXTRACT(EPOCH FROM expires_at - now()) AS BIGINT) AS left_secs "
      "FROM _rudivir_locks WHERE lock_key = 'k'");
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ(rows->front().get_i64("fence").value(), lease->fence);
  EXPECT_EQ(rows->front().get_text("holder").value(), lease->holder);
  // The extension leaves just under 60 seconds; 55 allows for a slow run.
  EXPECT_GE(rows->front().get_i64("left_secs").value(), 55);
}

TEST_F(SqlxDistributedLockPgTest, AcquireWithZeroWaitAndOversizedTtl) {
  auto held = ok(lock->try_acquire("k", kLong));
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(lock->acquire("k", kLong, Duration::zero())).to_string(),
            "lock acquire timed out for key 'k' after 0ns");
  // A wait of zero still makes one attempt, so a free key is granted.
  EXPECT_EQ(ok(lock->acquire("free", kLong, Duration::zero())).key, "free");
  // The database refuses an interval it cannot represent.
  auto e = error_of(lock->try_acquire("huge", Duration::max()));
  EXPECT_EQ(e.kind(), DistributedLockError::Kind::Database);
  // The wording comes from the server, so the test rebuilds the error from its own text and checks
  // only the form around it.
  EXPECT_EQ(e.to_string(), DistributedLockError::database(e.text()).to_string());
  EXPECT_FALSE(e.text().empty());
}

TEST_F(SqlxDistributedLockPgTest, RacingProcessesNeverBothGetALease) {
  // Every thread gets a lock with its own pool, so the threads can exclude each other only through
  // the database. Each round uses a new key, because the lease of the round before is still live.
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::shared_ptr<SqlxDistributedLock>> locks;
  for (int t = 0; t < kThreads; ++t) locks.push_back(other_process());
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::mutex mu;
    std::vector<Lease> granted;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      // The rest is captured by reference, which holds because all threads are joined before the
      // round ends.
      threads.emplace_back([&, t] {
        auto got = run(locks[t]->try_acquire(key, kLong));
        ASSERT_TRUE(got) << got.error().to_string();
        if (*got) {
          std::lock_guard g(mu);
          granted.push_back(**got);
        }
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one is stricter than at most one: a round in which all eight were refused fails too.
    EXPECT_EQ(granted.size(), 1u) << key;
  }
}

}  // namespace
}  // namespace rudivir::task_queue::testing
