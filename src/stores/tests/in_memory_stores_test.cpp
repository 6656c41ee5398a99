// The shared suites over the in-memory stores, and what only they promise:
// the execution store's bound, the queue's capacity, dropping expired entries on
// read.
#include "stores/in_memory_checkpoint_store.h"
#include "stores/in_memory_dlq.h"
#include "stores/in_memory_execution_store.h"
#include "stores/in_memory_idempotency_store.h"
#include "stores/in_memory_saga_store.h"
#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

#include <fmt/format.h>

namespace rudivir::stores::testing {
namespace {

// Each factory builds a new store per call, so entries put into one store are not seen in the next
// one it returns.
INSTANTIATE_TEST_SUITE_P(Memory, CheckpointStoreSuite,
                         ::testing::Values(CheckpointStoreFactory{
                             "Memory", [] { return std::make_shared<InMemoryCheckpointStore>(); }}),
                         factory_name<CheckpointStoreFactory>);
INSTANTIATE_TEST_SUITE_P(Memory, ExecutionStoreSuite,
                         ::testing::Values(ExecutionStoreFactory{
                             "Memory", [] { return std::make_shared<InMemoryExecutionStore>(); }}),
                         factory_name<ExecutionStoreFactory>);
// The queue's factory takes the capacity as an argument, so whoever calls it picks the bound.
INSTANTIATE_TEST_SUITE_P(Memory, DeadLetterQueueSuite,
                         ::testing::Values(DeadLetterQueueFactory{
                             "Memory", [](std::size_t capacity) { return std::make_shared<InMemoryDlq>(capacity); }}),
                         factory_name<DeadLetterQueueFactory>);
INSTANTIATE_TEST_SUITE_P(Memory, SagaStoreSuite,
                         ::testing::Values(SagaStoreFactory{
                             "Memory", [] { return std::make_shared<InMemorySagaStore>(); }}),
                         factory_name<SagaStoreFactory>);
INSTANTIATE_TEST_SUITE_P(Memory, IdempotencyStoreSuite,
                         ::testing::Values(IdempotencyStoreFactory{
                             "Memory", [] { return std::make_shared<InMemoryIdempotencyStore>(); }}),
                         factory_name<IdempotencyStoreFactory>);

// Gives a record in which only the id and the start are chosen. The other fields keep their
// defaults, so records in the eviction tests differ only where the test wants them to.
ExecutionRecord started(std::string run, std::string at) {
  ExecutionRecord r;
  r.run_id = std::move(run);
  r.started_at = std::move(at);
  return r;
}

// The second record has the same id but another hash, node count and start. Comparing whole
// records shows that nothing of the first is merged into the second.
TEST(InMemoryExecutionStore, RecordingAgainReplacesTheWholeRecord) {
  InMemoryExecutionStore store;
  ok(store.record(ExecutionRecord::create("r", "h1", ExecutionStatus::Running, 3)));
  ExecutionRecord second = started("r", "2030-01-01T00:00:00Z");
  second.workflow_hash = "h2";
  second.node_count = 9;
  ok(store.record(second));
  EXPECT_EQ(ok(store.get("r")), second);
}

TEST(InMemoryExecutionStore, AtCapacityANewRunEvictsTheOldestStarted) {
  InMemoryExecutionStore store;
  // The loop below fills the store to exactly this number. With another bound the later checks
  // would prove nothing, so the test stops here if it differs.
  ASSERT_EQ(store.max_entries(), 10'000u);
  // The oldest start sits in the middle of the insertion order.
  for (int i = 0; i < 10'000; ++i) {
    // The fixed-width form makes text order equal time order. Minutes and seconds repeat after
    // 3,600 runs: i = 61 and i = 3,661 both give 00:01:01. Such ties do no harm here, because
    // run-5000 alone starts in 2020 and is the oldest without doubt.
    const std::string at = i == 5'000 ? "2020-01-01T00:00:00Z" : fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60);
    ok(store.record(started(fmt::format("run-{}", i), at)));
  }
  // Replacing a stored run never evicts, even at capacity.
  ok(store.record(started("run-1", "2026-06-01T00:00:00Z")));
  EXPECT_TRUE(ok(store.get("run-5000")));
  // The limit is twice the capacity, so it cannot hide a store that has grown past its bound.
  EXPECT_EQ(ok(store.list_recent(20'000)).size(), 10'000u);

  // This id is not stored yet and the store is full, so one run must go. An eviction by storing
  // order would take run-0 and leave run-5000 in place.
  ok(store.record(started("new", "2026-07-01T00:00:00Z")));
  EXPECT_FALSE(ok(store.get("run-5000")));
  EXPECT_TRUE(ok(store.get("new")));
  EXPECT_EQ(ok(store.list_recent(20'000)).size(), 10'000u);
}

// 7,919 and 10,000 share no factor, so i * 7,919 % 10,000 yields each number below 10,000 once and
// the store is filled exactly. The first four ids are run-0, run-7919, run-5838 and run-3757, so
// neither the smallest nor the largest id leads to the same victims as storing order.
TEST(InMemoryExecutionStore, AtCapacityEqualStartsEvictTheRunRecordedFirst) {
  InMemoryExecutionStore store;
  // Storing order differs from id order and from any hash order.
  auto id = [](int i) { return fmt::format("run-{}", i * 7'919 % 10'000); };
  for (int i = 0; i < 10'000; ++i) ok(store.record(started(id(i), "2026-01-01T00:00:00Z")));
  // Its terminal record replaces the first run: that keeps its place.
  ExecutionRecord done = started(id(0), "2026-01-01T00:00:00Z");
  // Only the status changes; the start stays equal to the others, so the place among equal starts
  // is all that decides when this run leaves.
  done.status = ExecutionStatus::Completed;
  ok(store.record(done));

  // Three new runs push out three old ones: run-0, run-7919 and run-5838, in the order they were
  // first stored. The fourth, run-3757, must remain, hence the check for i == 3. Had the
  // replacement moved run-0 to the back, run-0 would still be here and run-3757 gone.
  for (int i = 0; i < 3; ++i) ok(store.record(started(fmt::format("new-{}", i), "2026-01-01T00:00:00Z")));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ok(store.get(id(i))).has_value(), i == 3) << id(i);
  EXPECT_EQ(ok(store.list_recent(20'000)).size(), 10'000u);
}

TEST(InMemoryDlq, CapacityIsEnforcedBeforeAnythingIsKept) {
  InMemoryDlq queue(2);
  ok(queue.push(DeadLetterEntry::create("r1", "h", "e")));
  ok(queue.push(DeadLetterEntry::create("r2", "h", "e")));
  // The refusal is the wanted result, so the outcome is kept whole and its error can be compared
  // below.
  auto refused = run(queue.push(DeadLetterEntry::create("r3", "h", "e")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DlqError::full(2));
  EXPECT_EQ(refused.error().to_string(), "dead letter queue is full (capacity: 2)");
  EXPECT_EQ(ok(queue.len()), 2u);
  // Taking one entry out frees one of the two places, so the same run that was refused above is
  // now accepted.
  ok(queue.pop());
  ok(queue.push(DeadLetterEntry::create("r3", "h", "e")));

  // A capacity of zero is valid and means that even the first push is refused; it does not stand
  // for "no limit".
  InMemoryDlq none(0);
  EXPECT_EQ(run(none.push(DeadLetterEntry::create("r", "h", "e"))).error(), DlqError::full(0));
  EXPECT_TRUE(ok(none.is_empty()));
}

TEST(InMemoryDlq, EqualIdsAreKeptAndRemovedFrontFirst) {
  InMemoryDlq queue(10);
  for (const char* run : {"a", "b", "c"}) {
    auto e = DeadLetterEntry::create(run, "h", "e");
    // The id is set by hand, since create leaves it empty. The queue then holds dup, other, dup
    // for the runs a, b and c.
    e.id = std::string(run) == "b" ? "other" : "dup";
    ok(queue.push(std::move(e)));
  }
  // One call removes one entry, the match nearest the front. The first takes run a, the second run
  // c, the third finds nothing, and b is left as the single entry.
  EXPECT_EQ(ok(queue.remove("dup"))->run_id, "a");
  EXPECT_EQ(ok(queue.remove("dup"))->run_id, "c");
  EXPECT_FALSE(ok(queue.remove("dup")));
  EXPECT_EQ(ok(queue.len()), 1u);
}

TEST(DeadLetterEntry, NewEntryDefaults) {
  auto e = DeadLetterEntry::create("r", "h", "boom");
  EXPECT_TRUE(e.id.empty());
  EXPECT_EQ(e.retry_count, 0u);
  // Twenty characters is the length of a UTC time in whole seconds, such as 2000-01-01T00:00:00Z.
  EXPECT_EQ(e.failed_at.size(), 20u);
  EXPECT_EQ(e.failed_at.back(), 'Z');
  EXPECT_TRUE(e.inputs.empty());
  EXPECT_TRUE(e.partial_results.empty());
}

TEST(InMemoryIdempotencyStore, GetDropsTheExpiredEntryItMeets) {
  InMemoryIdempotencyStore store;
  // put_entry takes both times from the caller, unlike put, which sets them itself. That allows an
  // entry that expired long ago without any waiting.
  ok(store.put_entry(IdempotencyEntry{"k", "n", "h", core::ValueMap{}, "2000-01-01T00:00:00Z",
                                      "2000-01-01T00:00:01Z"}));
  EXPECT_FALSE(ok(store.get("k")));
  // gc returns how many entries it removed. If get had only hidden the expired entry, this would
  // be 1.
  EXPECT_EQ(ok(store.gc()), 0u);  // already gone
}

TEST(IdempotencyStore, PutStampsCreationAndExpiryWhenCalled) {
  // A store that records what reaches it.
  struct Recorder final : IdempotencyStore {
    // The entry and lifetime that reached do_put last, read by the checks once the operation has
    // run.
    IdempotencyEntry seen;
    std::uint64_t ttl = 0;
    Op<void> do_put(IdempotencyEntry entry, std::uint64_t ttl_secs) override {
      seen = std::move(entry);
      ttl = ttl_secs;
      co_return std::expected<void, IdempotencyError>{};
    }
    Op<std::optional<core::ValueMap>> do_get(std::string) override { co_return std::nullopt; }
    Op<std::uint64_t> do_gc() override { co_return 0u; }
  } store;
  core::ValueMap result{{"a", core::Value(std::int64_t{1})}};
  // The call only prepares the operation; it is run two lines further down. The arguments must
  // therefore be taken over by the call itself, or the cleared map would reach do_put.
  auto pending = store.put("key", "node", "hash", result, 86'400);
  result.clear();  // the pending operation holds its own copy
  ok(std::move(pending));
  EXPECT_EQ(store.seen.idempotency_key, "key");
  EXPECT_EQ(store.seen.result.size(), 1u);
  EXPECT_EQ(store.ttl, 86'400u);
  ASSERT_EQ(store.seen.created_at.size(), 20u);
  ASSERT_EQ(store.seen.expires_at.size(), 20u);
  // Both times have the same fixed width, so comparing them as text compares them as times.
  EXPECT_GT(store.seen.expires_at, store.seen.created_at);
  // 86,400 seconds are exactly 24 hours, so only the date may differ. Position 11 is the first
  // character after the ten of the date and the "T".
  EXPECT_EQ(store.seen.expires_at.substr(11), store.seen.created_at.substr(11));  // one day later
}

TEST(IdempotencyError, Display) {
  EXPECT_EQ(IdempotencyError::storage("idempotency get failed: x").to_string(),
            "storage error: idempotency get failed: x");
  EXPECT_EQ(IdempotencyError::serialization("m").to_string(), "serialization error: m");
}

}  // namespace
}  // namespace rudivir::stores::testing
