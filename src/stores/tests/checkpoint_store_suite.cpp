// The contract of every CheckpointStore.
#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// Holds whatever CheckpointStore the fixture puts in `store` to one set of expectations. Each test
// builds records with checkpoint(), which overwrites the level, the creation text and the pending
// nodes, so order and age depend on fixed values and not on the clock. The records go through the
// store, ok() unwraps each result, and the test compares ids or whole records. Ids come from
// create(), so expectations read them from the record instead of spelling them out. A record built
// without pending nodes counts as complete for list_incomplete().
WorkflowCheckpoint checkpoint(const std::string& run, std::uint64_t level, const std::string& created_at,
                              std::vector<std::string> pending = {}) {
  auto cp = WorkflowCheckpoint::create(run, "hash-" + run);
  cp.current_level = level;
  cp.created_at = created_at;
  cp.pending_node_ids = std::move(pending);
  return cp;
}

// A set has no sequence, so comparisons through it demand the right records but leave the order of
// list_incomplete() open.
std::set<std::string> ids_of(const std::vector<WorkflowCheckpoint>& list) {
  std::set<std::string> out;
  for (const auto& cp : list) out.insert(cp.checkpoint_id);
  return out;
}

TEST_P(CheckpointStoreSuite, SaveLoadRoundTripAndReplace) {
  auto cp = checkpoint("r1", 1, "2026-01-01T00:00:00Z", {"b"});
  // Completed nodes, inputs and the cycle position are filled in so that the whole-record
  // comparison after loading covers nested values too.
  cp.completed_nodes["a"] = core::ValueMap{{"out", core::Value(std::int64_t{7})}};
  cp.workflow_inputs = core::ValueMap{{"x", core::Value("y")}};
  cp.cycle_position = core::CheckpointCyclePosition{3, 4};
  EXPECT_EQ(ok(store->save(cp)), cp.checkpoint_id);
  EXPECT_EQ(ok(store->load(cp.checkpoint_id)), cp);

  // The copy keeps its checkpoint_id, so this save addresses the stored record and must replace
  // it, not add a second one.
  auto second = cp;
  second.current_level = 2;
  second.pending_node_ids.clear();
  EXPECT_EQ(ok(store->save(second)), cp.checkpoint_id);
  auto loaded = ok(store->load(cp.checkpoint_id));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->current_level, 2u);
  EXPECT_TRUE(loaded->pending_node_ids.empty());
  // The first version was pending on "b". If any trace of it outlived the replacement, the run
  // would still be listed here.
  EXPECT_TRUE(ok(store->list_incomplete()).empty());
}

TEST_P(CheckpointStoreSuite, AbsentIsNotAnError) {
  EXPECT_FALSE(ok(store->load("missing")));
  EXPECT_FALSE(ok(store->load_latest("no-run")));
  // Removing an unknown id succeeds, so a caller need not check for existence first.
  ok(store->remove("missing"));
  EXPECT_EQ(ok(store->delete_run("no-run")), 0u);
  EXPECT_TRUE(ok(store->list_incomplete()).empty());
}

TEST_P(CheckpointStoreSuite, LoadLatestPrefersLevelThenCreation) {
  // The level decides even against a later creation time.
  auto low_late = checkpoint("r1", 1, "2026-01-02T00:00:00Z");
  // Ranking by time first would pick low_late, which is a day newer; level 2 must beat level 1.
  auto high_early = checkpoint("r1", 2, "2026-01-01T00:00:00Z");
  // Same level: the later creation wins.
  auto same_early = checkpoint("r2", 5, "2026-01-01T00:00:00Z");
  auto same_late = checkpoint("r2", 5, "2026-01-01T00:00:01Z");
  // This record has both the highest level and the latest time, so a lookup that did not filter by
  // run would return it for r1 and r2.
  auto other_run = checkpoint("r3", 9, "2027-01-01T00:00:00Z");
  for (const auto* cp : {&low_late, &high_early, &same_early, &same_late, &other_run}) ok(store->save(*cp));
  EXPECT_EQ(ok(store->load_latest("r1"))->checkpoint_id, high_early.checkpoint_id);
  EXPECT_EQ(ok(store->load_latest("r2"))->checkpoint_id, same_late.checkpoint_id);
}

TEST_P(CheckpointStoreSuite, ListIncompleteKeepsEveryPendingRecordOfEveryRun) {
  auto a1 = checkpoint("a", 1, "2026-01-01T00:00:01Z", {"n1"});
  auto a2 = checkpoint("a", 2, "2026-01-01T00:00:02Z", {"n2"});
  // The highest level of run "a" has nothing pending. It must be absent from the list, and it must
  // not hide a1 and a2, which stay listed although later levels exist.
  auto done = checkpoint("a", 3, "2026-01-01T00:00:03Z");
  auto b1 = checkpoint("b", 1, "2026-01-01T00:00:04Z", {"n1", "n2"});
  for (const auto* cp : {&a1, &a2, &done, &b1}) ok(store->save(*cp));
  EXPECT_EQ(ids_of(ok(store->list_incomplete())),
            (std::set<std::string>{a1.checkpoint_id, a2.checkpoint_id, b1.checkpoint_id}));
}

TEST_P(CheckpointStoreSuite, DeleteAndDeleteRun) {
  auto a1 = checkpoint("a", 1, "2026-01-01T00:00:01Z", {"n"});
  auto a2 = checkpoint("a", 2, "2026-01-01T00:00:02Z", {"n"});
  auto a3 = checkpoint("a", 3, "2026-01-01T00:00:03Z", {"n"});
  auto b1 = checkpoint("b", 1, "2026-01-01T00:00:04Z", {"n"});
  auto ab = checkpoint("ab", 1, "2026-01-01T00:00:04Z", {"n"});  // a prefix is not the run
  for (const auto* cp : {&a1, &a2, &a3, &b1, &ab}) ok(store->save(*cp));

  // Removing b1 by id first leaves run "a" whole, so the count of delete_run() below is exactly
  // its three records.
  ok(store->remove(b1.checkpoint_id));
  EXPECT_FALSE(ok(store->load(b1.checkpoint_id)));
  EXPECT_EQ(ok(store->delete_run("a")), 3u);
  EXPECT_FALSE(ok(store->load_latest("a")));
  // All five records were saved with a pending node, so this list shows every survivor: b1 and the
  // three of "a" are gone, "ab" remains.
  EXPECT_EQ(ids_of(ok(store->list_incomplete())), (std::set<std::string>{ab.checkpoint_id}));
  EXPECT_EQ(ok(store->delete_run("a")), 0u);
}

TEST_P(CheckpointStoreSuite, GcRemovesRecordsCreatedBeforeTheCutoff) {
  auto old = checkpoint("r", 1, "2000-01-01T00:00:00Z");
  auto empty_time = checkpoint("r", 2, "");
  auto future = checkpoint("r", 3, "2999-01-01T00:00:00Z");
  for (const auto* cp : {&old, &empty_time, &future}) ok(store->save(*cp));

  // A max age beyond the epoch puts the cut-off at the epoch: only texts below
  // "1970-01-01T00:00:00Z" go, here the empty one.
  EXPECT_EQ(ok(store->gc(std::numeric_limits<std::uint64_t>::max())), 1u);
  EXPECT_FALSE(ok(store->load(empty_time.checkpoint_id)));
  // A max age of 0 moves the cut-off up to the present, so the record from 2000 goes and the one
  // from 2999 stays. The one from 2000 had outlived the first call, which counted a single
  // removal.
  EXPECT_EQ(ok(store->gc(0)), 1u);
  EXPECT_FALSE(ok(store->load(old.checkpoint_id)));
  EXPECT_TRUE(ok(store->load(future.checkpoint_id)));
  EXPECT_EQ(ok(store->gc(0)), 0u);
}

// Each lambda builds an operation from its own locals and returns it without running it; the
// operation runs only inside ok(), after those locals are destroyed. An operation that kept a
// reference to its argument would then read a dead object.
TEST_P(CheckpointStoreSuite, PendingOperationOwnsItsArguments) {
  auto cp = checkpoint("run", 1, "2026-01-01T00:00:00Z");
  ok(store->save(cp));
  auto pending_load = [&] {
    std::string id = cp.checkpoint_id;
    return store->load(id);  // `id` dies before the operation runs
  }();
  auto pending_save = [&] {
    auto copy = checkpoint("other", 1, "2026-01-01T00:00:00Z");
    return store->save(copy);
  }();
  EXPECT_TRUE(ok(std::move(pending_load)));
  // The saved copy no longer exists here, so the returned id can be checked only by its length.
  EXPECT_EQ(ok(std::move(pending_save)).size(), 36u);
}

TEST_P(CheckpointStoreSuite, ConcurrentCallersLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All records share one creation time, so the level alone decides which is the latest of a
        // run.
        auto cp = checkpoint(fmt::format("run-{}", t), static_cast<std::uint64_t>(i), "2026-01-01T00:00:00Z",
                             {"pending"});
        ok(store->save(cp));
        EXPECT_TRUE(ok(store->load(cp.checkpoint_id)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every record has a pending node and its own id, so none may be missing: 8 * 25 = 200.
  EXPECT_EQ(ok(store->list_incomplete()).size(), std::size_t{kThreads * kPerThread});
  // Levels of a run go from 0 to 24, so the latest is 24 however the threads interleaved.
  EXPECT_EQ(ok(store->load_latest("run-3"))->current_level, std::uint64_t{kPerThread - 1});
  EXPECT_EQ(ok(store->delete_run("run-0")), std::size_t{kPerThread});
}

}  // namespace
}  // namespace rudivir::stores::testing
