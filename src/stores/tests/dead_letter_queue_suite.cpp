// The contract of every DeadLetterQueue.
#include <mutex>
#include <set>
#include <thread>

#include "core/uuid.h"
#include <fmt/format.h>

#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {

// Exercises a DeadLetterQueue for order, id assignment, removal by id and delivery under
// contention. Each test obtains its own queue from make() with a capacity, and ends early when it
// gets none. drain_concurrently() lets several threads pop until each meets an empty queue, so the
// pushes must be finished before it starts, or a consumer may stop too soon. It collects run ids
// in a multiset, where an entry delivered twice stays visible.
std::multiset<std::string> drain_concurrently(DeadLetterQueue& queue, int consumers) {
  std::mutex mu;
  std::multiset<std::string> received;
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      while (auto e = ok(queue.pop())) {
        // The lock guards only the multiset. pop() runs outside it, so the consumers really
        // compete inside the queue.
        std::lock_guard lock(mu);
        received.insert(e->run_id);
      }
    });
  }
  for (auto& th : threads) th.join();
  return received;
}

namespace {

// Leaving `id` empty hands the choice of an id to push(). The inputs, partial results and retry
// count are set so that a field lost in storage breaks the equality check.
DeadLetterEntry entry(std::string run, std::string id = {}) {
  auto e = DeadLetterEntry::create(std::move(run), "hash", "failed: boom");
  e.id = std::move(id);
  e.inputs = core::ValueMap{{"in", core::Value(std::int64_t{1})}};
  e.partial_results["n1"] = core::ValueMap{{"out", core::Value("x")}};
  e.retry_count = 2;
  return e;
}

std::vector<std::string> runs_of(const std::vector<DeadLetterEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.run_id);
  return out;
}

TEST_P(DeadLetterQueueSuite, FirstInFirstOutWithPeekAndList) {
  auto queue = make(100);
  if (!queue) return;
  EXPECT_TRUE(ok(queue->is_empty()));
  EXPECT_FALSE(ok(queue->pop()));
  for (const char* run : {"r1", "r2", "r3"}) ok(queue->push(entry(run)));
  EXPECT_EQ(ok(queue->len()), 3u);
  EXPECT_FALSE(ok(queue->is_empty()));

  // A limit of 0 yields no entries; it does not mean unlimited.
  EXPECT_TRUE(ok(queue->peek(0)).empty());
  EXPECT_EQ(runs_of(ok(queue->peek(2))), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(runs_of(ok(queue->peek(10))), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(ok(queue->list(10)), ok(queue->peek(10)));
  // Still three entries: neither peek() nor list() consumes anything.
  EXPECT_EQ(ok(queue->len()), 3u);

  auto first = ok(queue->pop());
  ASSERT_TRUE(first);
  // The id was assigned by the queue and failed_at was set when the entry was created, so both are
  // taken from the popped entry. All other fields are compared with freshly built ones.
  auto expected = entry("r1", first->id);
  expected.failed_at = first->failed_at;
  EXPECT_EQ(*first, expected);  // every field survives the queue
  EXPECT_EQ(ok(queue->pop())->run_id, "r2");
  EXPECT_EQ(ok(queue->pop())->run_id, "r3");
  EXPECT_TRUE(ok(queue->is_empty()));
}

TEST_P(DeadLetterQueueSuite, PushAssignsAVersion4IdOnlyWhenEmpty) {
  auto queue = make(10);
  if (!queue) return;
  ok(queue->push(entry("fresh")));
  ok(queue->push(entry("kept", "my-id")));
  auto listed = ok(queue->peek(2));
  ASSERT_EQ(listed.size(), 2u);
  const std::string& id = listed[0].id;
  ASSERT_EQ(id.size(), 36u);
  auto parsed = core::Uuid::parse(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 4u);
  EXPECT_EQ(parsed->hyphenated(), id);  // lower case
  EXPECT_EQ(listed[1].id, "my-id");
}

TEST_P(DeadLetterQueueSuite, RemoveTakesTheEntryWithThatId) {
  auto queue = make(10);
  if (!queue) return;
  ok(queue->push(entry("a", "id-a")));
  ok(queue->push(entry("b", "id-b")));
  ok(queue->push(entry("c", "id-c")));
  EXPECT_FALSE(ok(queue->remove("nope")));
  EXPECT_EQ(ok(queue->len()), 3u);
  EXPECT_EQ(ok(queue->remove("id-b"))->run_id, "b");
  // Taking an entry out of the middle must leave the order of the others unchanged.
  EXPECT_EQ(runs_of(ok(queue->peek(10))), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(ok(queue->remove("id-b")));
}

TEST_P(DeadLetterQueueSuite, ConcurrentConsumersReceiveEachEntryOnce) {
  constexpr int kEntries = 400, kConsumers = 8;
  // The capacity equals the number of entries, so the last push must still be accepted at 399 of
  // 400.
  auto queue = make(kEntries);
  if (!queue) return;
  for (int i = 0; i < kEntries; ++i) ok(queue->push(entry(fmt::format("run-{}", i))));
  const auto received = drain_concurrently(*queue, kConsumers);
  EXPECT_EQ(received.size(), std::size_t{kEntries});
  // The size alone could hide a loss made up for by a duplicate: run-1 twice and run-2 never still
  // gives 400 entries, but only 399 distinct ones.
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), std::size_t{kEntries});
  EXPECT_TRUE(ok(queue->is_empty()));
}

}  // namespace
}  // namespace rudivir::stores::testing
