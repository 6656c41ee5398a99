/*
 * Drives the registry that holds a runtime's long-lived resources and closes them at shutdown.
 * Fake resources write their name to a shared journal when they are asked to close, so the
 * journal's order is the order of shutdown. The fixture runs each coroutine to its end on a small
 * thread pool and hands back the result, which keeps the test bodies sequential. Covered are
 * reverse closing order, capacity and replacement, removal, resources that fail, throw or hang,
 * and one that registers another while closing.
 */
#include "runtime/resource_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "core/log.h"

namespace rudivir::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Resources add names from pool threads, hence the lock. Tests read `closed` directly, after the
// blocking call that caused the writes has returned.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> closed;
  void add(std::string name) {
    std::lock_guard lock(mutex);
    closed.push_back(std::move(name));
  }
};

// A resource whose shutdown ends in the way its mode says. It keeps a reference to the journal,
// which must therefore outlive the shutdown.
class FakeResource final : public ManagedResource {
 public:
  enum class Mode { Ok, Fail, Hang, Throw };
  FakeResource(std::string name, Journal& journal, Mode mode = Mode::Ok)
      : name_(std::move(name)), journal_(journal), mode_(mode) {}

  std::string_view resource_type() const override { return "fake_pool"; }

  asio::awaitable<std::expected<void, std::string>> shutdown() override {
    // The name is noted before the mode takes effect, so the journal shows shutdowns that were
    // started, including those that fail or never finish.
    journal_.add(name_);
    switch (mode_) {
      case Mode::Ok:
        co_return std::expected<void, std::string>();
      case Mode::Fail:
        co_return std::unexpected(std::string("pool refused to close"));
      case Mode::Throw:
        // Thrown inside a coroutine, the exception reaches whoever awaits the shutdown and not the
        // code that merely called it.
        throw std::runtime_error("close threw");
      case Mode::Hang: {
        // One hour is far beyond the timeout the tests set, so this shutdown ends only by being
        // given up.
        auto forever = core::async::sleep_for(1h);
        co_await std::move(forever);
        co_return std::expected<void, std::string>();
      }
    }
    co_return std::expected<void, std::string>();
  }

 private:
  std::string name_;
  Journal& journal_;
  Mode mode_;
};

// Shares one thread pool and one journal between the resources of a test.
class ResourceRegistryTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the test thread until the coroutine has finished on the pool, then unwraps the
    // outcome.
    return core::async::block_on(host_, std::move(work)).value();
  }
  // A void coroutine has no value to return, so its outcome is asserted here. A failed ASSERT
  // leaves this helper alone, and the calling test carries on.
  void run(asio::awaitable<void> work) { ASSERT_TRUE(core::async::block_on(host_, std::move(work))); }

  std::shared_ptr<FakeResource> make(std::string name,
                                     FakeResource::Mode mode = FakeResource::Mode::Ok) {
    return std::make_shared<FakeResource>(std::move(name), journal_, mode);
  }

  core::async::ThreadPoolHost host_{"resreg-test", 2};
  Journal journal_;
};

TEST_F(ResourceRegistryTest, ShutsDownInReverseOrderAndEmpties) {
  core::ScopedLogCapture capture;
  ResourceRegistry registry;
  for (const char* name : {"A", "B", "C"}) {
    auto previous = run(registry.register_resource(name, make(name)));
    ASSERT_TRUE(previous.has_value());
    // A successful registration yields the resource previously held under the key, which is null
    // for a new key.
    EXPECT_EQ(*previous, nullptr);
  }
  EXPECT_EQ(run(registry.count()), 3u);
  run(registry.shutdown_all());
  EXPECT_EQ(journal_.closed, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(run(registry.count()), 0u);

  auto events = capture.sink().events_named("Shutting down resource");
  ASSERT_EQ(events.size(), 3u);
  // The first event belongs to C, the last one registered, so the log follows the closing order
  // too.
  EXPECT_EQ(events[0].field("resource_key"), "C");
  EXPECT_EQ(events[0].field("resource_type"), "fake_pool");
  EXPECT_EQ(events[0].target, "rudivir_core::resource");
  EXPECT_EQ(events[0].level, core::LogLevel::Debug);

  // A second shutdown of the empty registry does nothing.
  run(registry.shutdown_all());
  EXPECT_EQ(journal_.closed.size(), 3u);
}

TEST_F(ResourceRegistryTest, CapacityAndReplacementKeepOrder) {
  ResourceRegistry registry(2);
  auto old_a = make("old A");
  ASSERT_TRUE(run(registry.register_resource("A", old_a)).has_value());
  ASSERT_TRUE(run(registry.register_resource("B", make("B"))).has_value());

  auto refused = run(registry.register_resource("C", make("C")));
  // A new key at full capacity is an error that carries the limit, and the registry keeps its two
  // entries.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().max_entries(), 2u);
  EXPECT_EQ(refused.error().to_string(), "resource registry capacity exceeded (max 2 resources)");

  // Replacing under an existing key is allowed at capacity and keeps A's place.
  auto replaced = run(registry.register_resource("A", make("new A")));
  ASSERT_TRUE(replaced.has_value());
  // The replaced resource goes back to the caller, who is now the one to close it; the registry no
  // longer will.
  EXPECT_EQ(*replaced, old_a);
  EXPECT_EQ(run(registry.count()), 2u);

  run(registry.shutdown_all());
  // The new A still closes last, in the place of the old one. Had the replacement been appended,
  // it would have closed before B.
  EXPECT_EQ(journal_.closed, (std::vector<std::string>{"B", "new A"}));  // old A never closed
}

TEST_F(ResourceRegistryTest, RemoveTakesOutWithoutShutdown) {
  ResourceRegistry registry;
  auto b = make("B");
  run(registry.register_resource("A", make("A")));
  run(registry.register_resource("B", b));
  run(registry.register_resource("C", make("C")));
  // An unknown key gives null and changes nothing, as the count afterwards shows.
  EXPECT_EQ(run(registry.remove("missing")), nullptr);
  EXPECT_EQ(run(registry.count()), 3u);
  // Removal returns the very object that was registered, still open. The later shutdown then skips
  // it and keeps the order of the rest.
  EXPECT_EQ(run(registry.remove("B")), b);
  run(registry.shutdown_all());
  EXPECT_EQ(journal_.closed, (std::vector<std::string>{"C", "A"}));
}

TEST_F(ResourceRegistryTest, FailingAndHangingResourcesDoNotStopTheOthers) {
  core::ScopedLogCapture capture;
  // The timeout is cut to 100 ms so that the hanging resource does not hold the test up for the
  // default time.
  ResourceRegistry registry(ResourceRegistry::kDefaultMaxEntries, 100ms);
  run(registry.register_resource("first", make("first")));
  // Placed second, the hanging resource is reached after "throws" and "fails", and "first" shows
  // that closing goes on after it.
  run(registry.register_resource("hangs", make("hangs", FakeResource::Mode::Hang)));
  run(registry.register_resource("fails", make("fails", FakeResource::Mode::Fail)));
  run(registry.register_resource("throws", make("throws", FakeResource::Mode::Throw)));

  const auto started = std::chrono::steady_clock::now();
  run(registry.shutdown_all());
  const auto took = std::chrono::steady_clock::now() - started;
  // Only the hanging resource uses up its timeout, so the total is at least 100 ms. The upper
  // bound shows that its hour of sleep was not waited for.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(journal_.closed, (std::vector<std::string>{"throws", "fails", "hangs", "first"}));

  auto failed = capture.sink().events_named("Resource close failed — continuing shutdown");
  // A thrown exception and a returned error are logged under the same event, so both count here,
  // in closing order.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].field("resource_key"), "throws");
  EXPECT_EQ(failed[0].field("error"), "close threw");
  EXPECT_EQ(failed[1].field("error"), "pool refused to close");
  EXPECT_EQ(failed[1].level, core::LogLevel::Warn);

  auto timed_out = capture.sink().events_named("Resource close timed out — skipping to next resource");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].field("resource_key"), "hangs");
  // The field holds whole seconds, so 100 ms is logged as 0.
  EXPECT_EQ(timed_out[0].field("timeout_secs"), "0");
  EXPECT_EQ(ResourceRegistry().shutdown_timeout(), 30s);
}

// A resource whose shutdown touches the registry must not deadlock; what it registers waits
// for the next shutdown_all.
class Reregistering final : public ManagedResource {
 public:
  Reregistering(ResourceRegistry& registry, std::shared_ptr<ManagedResource> successor)
      : registry_(registry), successor_(std::move(successor)) {}
  std::string_view resource_type() const override { return "reregistering"; }
  asio::awaitable<std::expected<void, std::string>> shutdown() override {
    auto registering = registry_.register_resource("successor", successor_);
    auto registered = co_await std::move(registering);
    // A refused registration is turned into this resource's own shutdown error instead of being
    // lost.
    if (!registered) co_return std::unexpected(registered.error().to_string());
    co_return std::expected<void, std::string>();
  }

 private:
  ResourceRegistry& registry_;
  std::shared_ptr<ManagedResource> successor_;
};

TEST_F(ResourceRegistryTest, ShutdownMayRegisterIntoTheEmptiedRegistry) {
  ResourceRegistry registry;
  // The resource refers to the registry that owns it, which works because the registry outlives
  // both shutdowns in this test.
  run(registry.register_resource("r", std::make_shared<Reregistering>(registry, make("successor"))));
  run(registry.shutdown_all());
  // The successor came in while the first shutdown was running and was not closed by it. It is
  // left as the single entry for the next call.
  EXPECT_TRUE(journal_.closed.empty());
  EXPECT_EQ(registry.count_now(), 1u);
  run(registry.shutdown_all());
  EXPECT_EQ(journal_.closed, (std::vector<std::string>{"successor"}));
}

}  // namespace
}  // namespace rudivir::runtime
