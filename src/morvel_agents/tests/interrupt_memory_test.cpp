/*
 * Exercises interrupts that run callbacks, pass along chains and write checkpoints to memory,
 * together with the choice of a memory backend. A request sets a flag that stays set until
 * clear(), which arms the interrupt again. Checkpoints are put to governance first and then
 * written to the given store entry by entry. Delayed shutdowns fire after the request has
 * returned, so the tests wait for them instead of checking at once. The memory calls are
 * asynchronous and are driven to their end by run().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/log.h"
#include "morvel_agents/dx/interrupt.h"
#include "morvel_agents/dx/unified_memory.h"
#include "morvel_agents/tests/agent_fixtures.h"
#include "test_support/run.h"
#include "test_support/eventually.h"

namespace rudivir::morvel_agents {
namespace {

using test_support::run;
using core::Value;

// A failed read and an absent key both come back as nullopt, so this helper cannot tell them
// apart.
std::optional<Value> stored(const std::shared_ptr<UnifiedMemory>& memory, std::string key) {
  auto r = run(memory->retrieve(std::move(key)));
  return r ? *r : std::nullopt;
}

TEST(AgentInterruptTest, FiresOncePerFiringAndThroughChains) {
  AgentInterrupt a;
  EXPECT_FALSE(a.is_interrupted());
  int runs = 0;
  a.on_interrupt([&runs] { ++runs; });
  // An exception from a callback must not escape request_interrupt().
  a.on_interrupt([] { throw std::runtime_error("callback broke"); });
  a.request_interrupt();
  a.request_interrupt();
  EXPECT_TRUE(a.is_interrupted());
  // The second request found the flag already set, so the callbacks did not run again.
  EXPECT_EQ(runs, 1);
  a.clear();
  EXPECT_FALSE(a.is_interrupted());
  a.request_interrupt();
  EXPECT_EQ(runs, 2);

  AgentInterrupt x, y;
  int fired_y = 0;
  y.on_interrupt([&fired_y] { ++fired_y; });
  // x and y form a loop and x also points at itself. The request must still return, with y's
  // callback run once.
  x.chain(y);
  y.chain(x);
  x.chain(x);
  x.request_interrupt();
  EXPECT_TRUE(y.is_interrupted());
  EXPECT_EQ(fired_y, 1);

  AgentInterrupt later;
  ASSERT_TRUE(later.request_graceful_shutdown(std::chrono::milliseconds(50)));
  // clear() resets the flag but does not cancel the pending shutdown, which still fires when its
  // 50 ms are over.
  later.clear();
  EXPECT_FALSE(later.is_interrupted());
  test_support::eventually([&] { return later.is_interrupted(); });
  EXPECT_TRUE(later.is_interrupted());
}

TEST(AgentInterruptTest, CheckpointsWriteTheSnapshotUnlessGovernanceRefuses) {
  auto memory = UnifiedMemory::session();
  AgentInterrupt interrupt;
  // Each snapshot key is stored under the prefix "_checkpoint.", so "state" becomes
  // "_checkpoint.state". Nothing is written until the interrupt fires.
  interrupt.checkpoint_on_interrupt(memory, {{"state", Value("active")}, {"step", Value("3")}});
  EXPECT_FALSE(stored(memory, "_checkpoint.state"));
  interrupt.request_interrupt();
  EXPECT_EQ(stored(memory, "_checkpoint.state"), Value("active"));
  EXPECT_EQ(stored(memory, "_checkpoint.step"), Value("3"));

  // Registered after firing: written at once, and not again at the next firing.
  auto late = UnifiedMemory::session();
  interrupt.checkpoint_on_interrupt(late, {{"k", Value(1)}});
  EXPECT_EQ(stored(late, "_checkpoint.k"), Value(1));
  // Emptying the store makes a second write visible: after the next firing it must still be empty.
  ASSERT_TRUE(run(late->clear()));
  interrupt.clear();
  interrupt.request_interrupt();
  EXPECT_TRUE(run(late->keys())->empty());

  auto deny = std::make_shared<testing::DenyAll>();
  AgentInterrupt governed;
  governed.set_governance(deny);
  auto guarded = UnifiedMemory::session();
  governed.checkpoint_on_interrupt(guarded, {{"state", Value("x")}});
  // An empty snapshot has nothing to write, yet it is put to governance as well, hence two
  // questions and two warnings below.
  governed.checkpoint_on_interrupt(guarded, {});
  // Has to exist before the firing, whose warnings it collects.
  core::ScopedLogCapture capture;
  governed.request_interrupt();
  // A refusal blocks the writes only; the interrupt itself still takes effect.
  EXPECT_TRUE(governed.is_interrupted());
  EXPECT_TRUE(run(guarded->keys())->empty());
  EXPECT_EQ(deny->asked(), (std::vector<std::string>{"memory_write:checkpoint", "memory_write:checkpoint"}));
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.event == "interrupt checkpoint memory-write blocked by governance; no keys persisted (fail-closed)") {
      ++warnings;
      EXPECT_EQ(e.field("error"), "hook blocked execution: outbound memory_write to 'checkpoint' blocked by governance: no");
    }
  }
  EXPECT_EQ(warnings, 2);
}

// A session memory whose store fails for one key.
class RefusingMemory final : public morvel::AgentMemory {
 public:
  explicit RefusingMemory(std::string refused) : refused_(std::move(refused)) {}
  // The key is compared before it is moved into the inner store. Both parameters are taken by
  // value, so they live in the coroutine's frame and stay valid across a suspension.
  Result<void> store(std::string key, Value value) override {
    if (key == refused_) co_return std::unexpected(morvel::AgentError::memory("disk full"));
    auto storing = inner_.store(std::move(key), std::move(value));
    co_return co_await std::move(storing);
  }
  Result<std::optional<Value>> retrieve(std::string key) override { return inner_.retrieve(std::move(key)); }
  Result<void> remove(std::string key) override { return inner_.remove(std::move(key)); }
  Result<std::vector<std::string>> keys() override { return inner_.keys(); }
  Result<void> clear() override { return inner_.clear(); }

 private:
  std::string refused_;
  morvel::SessionMemory inner_;
};

TEST(AgentInterruptTest, AFailedStoreIsLoggedAndTheRestIsWritten) {
  // The refused key carries the checkpoint prefix, because the store is handed the full key.
  auto memory = std::make_shared<RefusingMemory>("_checkpoint.first");
  AgentInterrupt interrupt;
  interrupt.checkpoint_on_interrupt(memory, {{"first", Value(1)}, {"second", Value(2)}});
  core::ScopedLogCapture capture;
  interrupt.request_interrupt();
  // "first" stands ahead of "second" in the snapshot, so finding the second value shows that the
  // failure did not stop the writing.
  EXPECT_EQ(*run(memory->retrieve("_checkpoint.second")), Value(2));
  std::vector<std::string> failed;
  for (const auto& e : capture.events()) {
    if (e.event == "checkpoint memory-write failed to persist") failed.push_back(e.field("key"));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"_checkpoint.first"}));
}

TEST(AgentInterruptTest, PendingShutdownsShareOneThreadAndFireInTimeOrder) {
  std::vector<AgentInterrupt> interrupts(20);
  for (std::size_t i = 0; i < interrupts.size(); ++i) {
    // The delays run from 100 ms at i = 0 down to 24 ms at i = 19, so later requests are due
    // before ones already waiting. A fixed wait for the first deadline would hold up the rest.
    ASSERT_TRUE(interrupts[i].request_graceful_shutdown(std::chrono::milliseconds(100 - 4 * static_cast<int>(i))));
  }
  // A delay beyond the clock's range never fires and holds nothing up.
  AgentInterrupt never;
  // Adding this delay to the current time would overflow, and a wrapped deadline could lie in the
  // past and fire at once.
  ASSERT_TRUE(never.request_graceful_shutdown(std::chrono::nanoseconds::max()));
  AgentInterrupt now;
  ASSERT_TRUE(now.request_graceful_shutdown(std::chrono::nanoseconds(0)));
  // Polls for up to 400 times 5 ms, about two seconds, and leaves as soon as all the expected ones
  // have fired.
  for (int i = 0; i < 400; ++i) {
    bool all = now.is_interrupted();
    for (const auto& interrupt : interrupts) all = all && interrupt.is_interrupted();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(now.is_interrupted());
  for (const auto& interrupt : interrupts) EXPECT_TRUE(interrupt.is_interrupted());
  EXPECT_FALSE(never.is_interrupted());
}

TEST(UnifiedMemoryTest, ChoosesTheBackendAndForwards) {
  // The settings are persistence, sharing, path and format, in that order. With the defaults the
  // result is a session memory.
  EXPECT_EQ(UnifiedMemory::automatic({})->get()->backend_name(), "session");
  EXPECT_EQ((*UnifiedMemory::automatic({false, true, std::nullopt, "json"}))->backend_name(), "shared");
  EXPECT_EQ(UnifiedMemory::automatic({true, false, std::nullopt, "json"}).error().message(),
            "configuration error: UnifiedMemory::auto requires 'path' when persistence=true");
  // The process id keeps test processes that run side by side out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("orch-umem-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Persistence wins when sharing is set as well, and the format name is accepted in mixed case.
  auto sqlite = UnifiedMemory::automatic({true, true, (dir / "m.db").string(), "SQLite"});
  ASSERT_TRUE(sqlite) << sqlite.error().message();
  EXPECT_EQ((*sqlite)->backend_name(), "persistent");
  EXPECT_FALSE(stored(*sqlite, "absent"));
  ASSERT_TRUE(run((*sqlite)->store("k", Value("v"))));
  EXPECT_EQ(stored(*sqlite, "k"), Value("v"));
  ASSERT_TRUE(run((*sqlite)->clear()));
  EXPECT_TRUE(run((*sqlite)->keys())->empty());
  // An unknown format is an error; there is no fallback to json.
  EXPECT_EQ(UnifiedMemory::automatic({true, false, (dir / "m.yaml").string(), "yaml"}).error().message(),
            "memory error: unknown storage format: \"yaml\"; expected \"json\" or \"sqlite\"");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rudivir::morvel_agents
