/*
 * Runs one set of store, retrieve, remove, keys and clear checks over the session, shared and
 * persistent memories, then tests the no-op memory, lock poisoning and use from many threads. The
 * memory operations are coroutines: run drives one from the test's own thread, while the thread
 * test uses block_on with a pool. Results come in layers, an expected around the value and, for
 * retrieve, an optional inside it, so a missing key is a success with an empty optional. Files of
 * the persistent kinds live in a TempDir that is removed with its contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "morvel/agent_memory.h"
#include "morvel/persistent_memory.h"

namespace rudivir::morvel {

// Reaches the lock of a SessionMemory, so a test can leave a region by an exception.
struct SessionMemoryProbe {
  // The callback throws while enter is running it under the lock, which is what poisons the lock.
  // The struct stands outside the unnamed namespace so that a friend declaration in the class can
  // name it.
  static void fail_inside(SessionMemory& memory) {
    (void)memory.lock_.enter([]() -> int { throw std::runtime_error("boom"); });
  }
};

namespace {

using core::Value;

// Strips the outer layer of the driven result, which leaves the operation's own expected for the
// caller to test. An exception thrown inside the operation comes out of here, and the poisoning
// test relies on that.
template <typename T>
T run(boost::asio::awaitable<T> operation) {
  return *core::async::drive_here(std::move(operation));
}

// Sorting keeps the tests independent of the order in which a memory lists its keys. The result of
// keys() is dereferenced unchecked, so call this only on a memory whose lock is not poisoned.
std::vector<std::string> sorted_keys(AgentMemory& memory) {
  auto keys = *run(memory.keys());
  std::sort(keys.begin(), keys.end());
  return keys;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal. The name is then copied into dir_, because pattern ends with the constructor.
    std::string pattern = (std::filesystem::temp_directory_path() / "agent_memory_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

struct Kind {
  std::string name;
  // The directory is passed to every factory, but only the persistent kinds put a file in it.
  std::function<std::unique_ptr<AgentMemory>(const TempDir&)> make;
};

std::vector<Kind> remembering_kinds() {
  auto persistent = [](PersistenceFormat format, std::string file) {
    // format and file are captured by value because the returned closure outlives this call.
    return [format, file](const TempDir& dir) -> std::unique_ptr<AgentMemory> {
      return std::make_unique<PersistentMemory>(std::move(*open_persistent_memory(dir.file(file), format)));
    };
  };
  return {
      {"session", [](const TempDir&) { return std::make_unique<SessionMemory>(); }},
      {"shared", [](const TempDir&) { return std::make_unique<SharedMemory>(); }},
      {"persistent json", persistent(PersistenceFormat::Json, "m.json")},
      {"persistent sqlite", persistent(PersistenceFormat::Sqlite, "m.db")},
  };
}

TEST(AgentMemoryTest, EveryRememberingMemoryKeepsOneValuePerKeyAndHandsOutCopies) {
  for (const auto& kind : remembering_kinds()) {
    SCOPED_TRACE(kind.name);
    // Declared before memory, so it is destroyed after it: the memory is gone before its directory
    // is removed. Each kind starts from a fresh directory.
    TempDir dir;
    auto memory = kind.make(dir);
    EXPECT_TRUE(sorted_keys(*memory).empty());
    // Clearing an empty memory and removing an absent key both count as success.
    ASSERT_TRUE(run(memory->clear()));
    EXPECT_FALSE(run(memory->retrieve("never"))->has_value());
    ASSERT_TRUE(run(memory->remove("never")));

    ASSERT_TRUE(run(memory->store("goal", Value("first"))));
    ASSERT_TRUE(run(memory->store("goal", Value(core::ValueArray{Value(1), Value("x")}))));
    // The empty string is an ordinary key and must survive next to the others.
    ASSERT_TRUE(run(memory->store("", Value(true))));
    EXPECT_EQ(sorted_keys(*memory), (std::vector<std::string>{"", "goal"}));

    auto copy = **run(memory->retrieve("goal"));
    // Changes only the caller's copy; the next retrieve must still give the array of 1 and x.
    copy.array_unchecked().push_back(Value("changed by the caller"));
    EXPECT_EQ(**run(memory->retrieve("goal")), Value(core::ValueArray{Value(1), Value("x")}));
    EXPECT_EQ(**run(memory->retrieve("")), Value(true));

    ASSERT_TRUE(run(memory->remove("goal")));
    EXPECT_EQ(sorted_keys(*memory), (std::vector<std::string>{""}));
    ASSERT_TRUE(run(memory->clear()));
    EXPECT_TRUE(sorted_keys(*memory).empty());
    // A cleared memory must stay usable, not just be empty.
    ASSERT_TRUE(run(memory->store("after clear", Value(1))));
    EXPECT_EQ(sorted_keys(*memory), (std::vector<std::string>{"after clear"}));
  }
}

TEST(AgentMemoryTest, NoopMemoryForgetsAtOnce) {
  NoopMemory memory;
  // The store reports success although nothing is kept, so callers cannot tell from the result.
  ASSERT_TRUE(run(memory.store("goal", Value("x"))));
  EXPECT_FALSE(run(memory.retrieve("goal"))->has_value());
  EXPECT_TRUE(run(memory.keys())->empty());
  EXPECT_TRUE(run(memory.remove("goal")));
  EXPECT_TRUE(run(memory.clear()));
}

// A back-end whose `set` throws, as a failure escaping the back-end would.
class ThrowingBackend final : public PersistentBackend {
 public:
  std::string debug_text() const override { return "ThrowingBackend"; }
  PersistenceFormat format() const noexcept override { return PersistenceFormat::Json; }
  // Throws instead of returning an error, so the exception passes through the region that
  // PersistentMemory runs under its lock.
  std::expected<void, MorvelError> set(std::string_view, core::Value) override { throw std::runtime_error("disk"); }
  std::expected<std::optional<core::Value>, MorvelError> get(std::string_view) const override {
    return std::optional<core::Value>{};
  }
  std::expected<void, MorvelError> remove(std::string_view) override { return {}; }
  std::expected<std::vector<std::string>, MorvelError> keys() const override { return std::vector<std::string>{}; }
  std::expected<void, MorvelError> clear() override { return {}; }
};

TEST(AgentMemoryTest, AFailureInsideTheLockPoisonsEveryLaterOperation) {
  const std::string poisoned = "memory error: lock poisoned: poisoned lock: another task failed inside";

  SessionMemory session;
  ASSERT_TRUE(run(session.store("k", Value(1))));
  EXPECT_THROW(SessionMemoryProbe::fail_inside(session), std::runtime_error);
  // The value stored before the failure is not handed out either: reads are refused just like
  // writes.
  EXPECT_EQ(run(session.keys()).error().message(), poisoned);
  EXPECT_EQ(run(session.retrieve("k")).error().message(), poisoned);
  EXPECT_EQ(run(session.store("k", Value(2))).error().message(), poisoned);
  EXPECT_EQ(run(session.clear()).error().message(), poisoned);
  EXPECT_EQ(run(session.remove("k")).error().message(), poisoned);

  PersistentMemory persistent(std::make_unique<ThrowingBackend>());
  // Shows that the lock was sound before the throwing store, so the later refusal comes from that
  // store.
  ASSERT_TRUE(run(persistent.keys()));
  EXPECT_THROW(run(persistent.store("k", Value(1))), std::runtime_error);
  EXPECT_EQ(run(persistent.keys()).error().message(), poisoned);
  EXPECT_EQ(run(persistent.clear()).error().kind, MorvelError::Kind::Memory);
}

TEST(AgentMemoryTest, TasksOnManyThreadsShareOneMemory) {
  core::async::ThreadPoolHost host("memory-test", 4);
  SharedMemory memory;
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // The thread number is part of the key, so no two threads write the same one and the final
        // count is exact.
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(*core::async::block_on(host, memory.store(key, Value(i))));
        ASSERT_TRUE(core::async::block_on(host, memory.retrieve(key))->value().has_value());
        // Every tenth round, 20 times per thread, lists the keys while other threads may be
        // storing.
        if (i % 10 == 0) {
          ASSERT_TRUE(core::async::block_on(host, memory.keys())->has_value());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 200 keys each give 1600, provided no store was lost.
  EXPECT_EQ(run(memory.keys())->size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(**run(memory.retrieve("7-199")), Value(199));
}

}  // namespace
}  // namespace rudivir::morvel
