// The shared dead-letter suite over SQLite files and PostgreSQL, and what only the
// SQL queue does: exactly-once hand-out to concurrent consumers on both databases,
// the soft capacity, duplicate ids and unreadable rows.
#include "stores/sql_dead_letter_queue.h"

#include <mutex>
#include <set>
#include <thread>

#include "stores/schema.h"
#include "stores/tests/sql_test_db.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// Both failures give null but mean different things: a database that cannot be opened is left for
// the caller to handle, while a queue that cannot be created on an open database is recorded as a
// test failure first. db is handed on with the queue, since the queue works on its pool.
std::shared_ptr<DeadLetterQueue> make_queue(SqlTarget target, std::size_t capacity) {
  auto db = TestDatabase::open(target);
  if (!db) return nullptr;
  auto queue = run(PostgresDlq::create(db->pool(), capacity));
  if (!queue) {
    ADD_FAILURE() << queue.error();
    return nullptr;
  }
  return holding<DeadLetterQueue>(std::move(db), *queue);
}

// The capacity is passed through to the factory, so each shared test can choose the limit it
// needs.
INSTANTIATE_TEST_SUITE_P(
    Sql, DeadLetterQueueSuite,
    ::testing::Values(DeadLetterQueueFactory{"Sqlite", [](std::size_t c) { return make_queue(SqlTarget::Sqlite, c); }},
                      DeadLetterQueueFactory{"Postgres", [](std::size_t c) { return make_queue(SqlTarget::Postgres, c); }}),
    factory_name<DeadLetterQueueFactory>);

// Without an id argument the entry's id is left empty. Many such entries can sit in one queue, as
// the thousand-entry test shows, whereas repeating an explicit id makes the insert fail.
DeadLetterEntry entry(std::string run, std::string id = {}) {
  auto e = DeadLetterEntry::create(std::move(run), "hash", "boom");
  e.id = std::move(id);
  return e;
}

class SqlDlqTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  // No separate schema step is needed here, unlike in the checkpoint fixture: create is all that
  // happens between opening the database and using the table. The limit of 10,000 stays well above
  // the 1,000 entries of the largest test, so capacity does not interfere.
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    auto created = run(PostgresDlq::create(db->pool(), 10'000));
    ASSERT_TRUE(created) << created.error();
    queue = *created;
  }

  // Only inputs and partial_results vary; the other columns hold plain valid values, so a decoding
  // error can be traced to one of these two texts.
  void insert_raw(const std::string& id, const std::string& inputs, const std::string& partial) {
    ASSERT_TRUE(db->pool().execute(
        "INSERT INTO _rudivir_dlq (id, run_id, workflow_hash, error, inputs, partial_results, retry_count, failed_at, "
        "created_at) VALUES ($1, 'r', 'h', 'e', $2, $3, 0, '2026-01-01T00:00:00Z', '2000-01-01T00:00:00Z')",
        {sql::SqlValue(id), sql::SqlValue(inputs), sql::SqlValue(partial)}));
  }

  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<PostgresDlq> queue;
};

// The class name does not tell which database is in use; is_postgres must follow the pool, because
// pop and remove work differently on the two.
TEST_P(SqlDlqTest, BackendComesFromThePool) { EXPECT_EQ(queue->is_postgres(), GetParam() == SqlTarget::Postgres); }

// The run ids run from run-0 to run-999 and are all different, which lets the test tell a lost
// entry from a repeated one.
TEST_P(SqlDlqTest, EightConsumersReceiveEachOfAThousandEntriesExactlyOnce) {
  constexpr int kEntries = 1000, kConsumers = 8;
  for (int i = 0; i < kEntries; ++i) ok(queue->push(entry(fmt::format("run-{}", i))));
  const auto received = drain_concurrently(*queue, kConsumers);
  EXPECT_EQ(received.size(), std::size_t{kEntries});
  // Both counts are needed. If one entry were lost and another handed out twice, 1,000 would still
  // be received, but only 999 of them would be distinct.
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), std::size_t{kEntries});
  EXPECT_EQ(ok(queue->len()), 0u);
}

// Losing the race is not an error: ok is applied to all eight results, so the seven other callers
// must get a successful but empty answer.
TEST_P(SqlDlqTest, ConcurrentRemovesOfOneIdHandItToOneCaller) {
  ok(queue->push(entry("only", "the-id")));
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ok(queue->remove("the-id"))) ++got;
    });
  }
  // The threads hold references to got and queue, so they must be joined before the count is read
  // and before got goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.load(), 1);
}

// Capacity belongs to the queue object and not to the table: queues with limits of 2, 0 and 10,000
// work on the same rows here.
TEST_P(SqlDlqTest, CapacityAndDuplicateIds) {
  auto small = std::make_shared<PostgresDlq>(db->pool(), 2);
  ok(small->push(entry("a", "id-a")));
  ok(small->push(entry("b")));
  auto full = run(small->push(entry("c")));
  ASSERT_FALSE(full);
  // The error carries the limit of the queue that refused, and the length below stays 2, so the
  // refused entry left no row.
  EXPECT_EQ(full.error(), DlqError::full(2));
  EXPECT_EQ(ok(small->len()), 2u);
  auto none = run(std::make_shared<PostgresDlq>(db->pool(), 0)->push(entry("d")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "dead letter queue is full (capacity: 0)");

  // The repeated id goes through the large queue on purpose. Two rows are far below its limit, so
  // the push gets past the capacity check and fails at the insert itself.
  auto dup = run(queue->push(entry("again", "id-a")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), DlqError::Kind::Storage);
  EXPECT_TRUE(dup.error().message().starts_with("insert failed: ")) << dup.error().message();
}

// Maps that were never filled are written as the text {} and not as NULL, so reading them back
// needs no special case.
TEST_P(SqlDlqTest, EmptyMapsAreStoredAsEmptyObjectsAndFieldsComeBack) {
  auto e = entry("r", "e1");
  e.retry_count = 7;
  e.failed_at = "2020-02-02T02:02:02Z";
  ok(queue->push(e));
  auto rows = db->pool().query("SELECT inputs, partial_results FROM _rudivir_dlq");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(*rows->front().get_text("inputs"), "{}");
  EXPECT_EQ(*rows->front().get_text("partial_results"), "{}");
  // Comparing the whole entry also covers the id, the retry count of 7 and the failure time, which
  // push must store as given and not replace.
  EXPECT_EQ(*ok(queue->pop()), e);
}

TEST_P(SqlDlqTest, UnreadableRowsGiveTheDecodingErrors) {
  struct Case {
    const char* inputs;
    const char* partial;
    const char* prefix;
  };
  // "[1]" is valid JSON but not an object, "{} x" has text after the object, and {"n":1} holds a
  // number where partial_results does not accept one. The other column is valid in each case, so
  // the prefix must name the column at fault.
  for (const Case& c : {Case{"[1]", "{}", "DLQ error: deserialize inputs: "},
                        Case{"not json", "{}", "DLQ error: deserialize inputs: "},
                        Case{"{}", "{} x", "DLQ error: deserialize partial_results: "},
                        Case{"{}", "{\"n\":1}", "DLQ error: deserialize partial_results: "}}) {
    insert_raw("bad", c.inputs, c.partial);
    auto peeked = run(queue->peek(10));
    ASSERT_FALSE(peeked);
    EXPECT_TRUE(peeked.error().to_string().starts_with(c.prefix)) << peeked.error().to_string();
    auto removed = run(queue->remove("bad"));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().to_string().starts_with(c.prefix));
    // Clears the table whether or not the failed remove already took the row, so the next case can
    // insert the same id again.
    ASSERT_TRUE(db->pool().execute("DELETE FROM _rudivir_dlq"));
  }
  insert_raw("bad", "[1]", "{}");
  auto popped = run(queue->pop());
  ASSERT_FALSE(popped);
  // message() starts directly with the reason; the leading "DLQ error: " seen in the cases above
  // is added by to_string().
  EXPECT_TRUE(popped.error().message().starts_with("deserialize inputs: "));
}

TEST_P(SqlDlqTest, DatabaseFailuresCarryTheirPrefix) {
  ASSERT_TRUE(db->pool().execute("DROP TABLE _rudivir_dlq"));
  const bool pg = GetParam() == SqlTarget::Postgres;
  // push counts the rows for the capacity check before it inserts, so with the table gone the
  // count fails first and "insert failed" is not reached.
  EXPECT_TRUE(run(queue->push(entry("r"))).error().message().starts_with("count failed: "));
  EXPECT_TRUE(run(queue->len()).error().message().starts_with("count failed: "));
  EXPECT_TRUE(run(queue->peek(1)).error().message().starts_with("peek failed: "));
  // The prefixes reflect two ways of taking an entry: PostgreSQL does it in one atomic statement,
  // while SQLite selects the row first and therefore fails at the select.
  EXPECT_TRUE(run(queue->pop()).error().message().starts_with(pg ? "atomic pop failed: " : "select failed: "));
  EXPECT_TRUE(run(queue->remove("x")).error().message().starts_with(pg ? "atomic remove failed: " : "select failed: "));
}

INSTANTIATE_TEST_SUITE_P(Sql, SqlDlqTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

}  // namespace
}  // namespace rudivir::stores::testing
