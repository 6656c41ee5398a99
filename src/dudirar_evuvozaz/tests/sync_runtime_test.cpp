// The synchronous bridge: where an operation runs for each kind of caller, the clearance it
// sees there, failures passed back unchanged, calls that would wait for their own runtime
// refused at once, and the final release of the runtime slot.
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/log.h"
#include "dudirar_evuvozaz/sync_runtime.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using Result = std::expected<std::string, VuzuvozuError>;

std::unique_ptr<OwningRuntime> runtime() {
  auto rt = OwningRuntime::build();
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

std::string verdict_text(ClearanceVerdict v) {
  std::string out(v.state_text());
  if (v.rank()) out.append(":").append(std::to_string(*v.rank()));
  return out;
}

// What an operation saw: its thread and the caller clearance it read there.
struct Seen {
  std::thread::id thread;
  std::string clearance;
};

Result observe(OwningRuntime& rt, Seen& seen) {
  return sync_block_on_call(rt, [&]() -> Result {
    seen = {std::this_thread::get_id(), verdict_text(current_clearance_verdict())};
    return "done";
  });
}

class CaptureLogs {
 public:
  CaptureLogs() : sink_(std::make_shared<core::CapturingLogSink>()) {
    previous_level_ = core::log_max_level();
    core::set_log_max_level(core::LogLevel::Debug);
    previous_ = core::set_log_sink(sink_);
  }
  ~CaptureLogs() {
    core::set_log_sink(previous_);
    core::set_log_max_level(previous_level_);
  }
  std::vector<core::OwnedLogEvent> offloads() const { return sink_->events_named("offloading to owning runtime"); }

 private:
  std::shared_ptr<core::CapturingLogSink> sink_;
  std::shared_ptr<core::LogSink> previous_;
  core::LogLevel previous_level_;
};

// Each kind of caller: where the operation runs, whether it is announced as an offload and
// with which flavour, and that the caller's clearance travels with it.
TEST(SyncBridge, EachCallerGetsTheValueWithItsOwnClearance) {
  auto rt = runtime();
  auto other = runtime();
  core::async::ThreadPoolHost pool("sync-test", 2);
  struct Case {
    const char* name;
    // Runs `call` the way this caller would, with clearance level `rank` installed.
    std::function<void(std::function<void()>)> as_caller;
    bool offloaded;
    const char* ambient;
  };
  const Case cases[] = {
      {"plain thread", [](std::function<void()> call) { call(); }, false, ""},
      {"pool thread of a multi-threaded host",
       [&](std::function<void()> call) {
         auto r = core::async::block_on(pool, sync_detail::call_inline([&] {
                                          call();
                                          return 0;
                                        }));
         ASSERT_TRUE(r);
       },
       true, "MultiThread"},
      {"inside its own drive_here loop",
       [](std::function<void()> call) {
         auto r = core::async::drive_here(sync_detail::call_inline([&] {
           call();
           return 0;
         }));
         ASSERT_TRUE(r);
       },
       true, "CurrentThread"},
      {"inside another owning runtime's work",
       [&](std::function<void()> call) {
         auto r = sync_block_on_call(*other, [&]() -> std::expected<int, VuzuvozuError> {
           call();
           return 0;
         });
         ASSERT_TRUE(r);
       },
       true, "CurrentThread"},
  };
  for (const Case& c : cases) {
    for (std::uint8_t rank : {std::uint8_t{3}, kNoLevel}) {
      SCOPED_TRACE(std::string(c.name) + " rank " + std::to_string(rank));
      CaptureLogs logs;
      const std::uint8_t before = caller_clearance_slot();
      set_caller_clearance_slot(rank);
      Seen seen;
      std::thread::id caller;
      std::string caller_clearance;
      Result r = std::unexpected(VuzuvozuError::config("not run"));
      c.as_caller([&] {
        caller = std::this_thread::get_id();
        caller_clearance = verdict_text(current_clearance_verdict());
        // The pool and the drive_here thread carry no slot of their own: pin what the
        // caller had, as the binding does around each call.
        run_under_verdict(rank == kNoLevel ? ClearanceVerdict::absent() : ClearanceVerdict::verified(rank), [&] {
          caller_clearance = verdict_text(current_clearance_verdict());
          r = observe(*rt, seen);
          // The caller's own clearance is as it was.
          EXPECT_EQ(verdict_text(current_clearance_verdict()), caller_clearance);
        });
      });
      set_caller_clearance_slot(before);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, "done");
      EXPECT_EQ(seen.clearance, rank == kNoLevel ? "absent" : "verified:3");
      EXPECT_EQ(seen.thread == caller, !c.offloaded);
      auto offloads = logs.offloads();
      ASSERT_EQ(offloads.size(), c.offloaded ? 1u : 0u);
      if (c.offloaded) {
        EXPECT_EQ(offloads[0].target, "dudirar_evuvozaz::sync_runtime");
        EXPECT_EQ(offloads[0].field("ambient"), c.ambient);
      }
    }
  }
}

// Error values come back unchanged and an exception reaches the caller with its payload, on
// both paths.
TEST(SyncBridge, FailuresComeBackUnchanged) {
  auto rt = runtime();
  auto outer = runtime();
  const auto run_both = [&](auto&& call) {
    call();  // direct
    auto r = sync_block_on_call(*outer, [&]() -> std::expected<int, VuzuvozuError> {
      call();  // offloaded
      return 0;
    });
    EXPECT_TRUE(r);
  };
  run_both([&] {
    auto r = sync_block_on_call(*rt, [] { return Result(std::unexpected(VuzuvozuError::not_found("row 7"))); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "not found: row 7");
  });
  run_both([&] {
    std::thread::id thrown_on;
    try {
      (void)sync_block_on_call(*rt, [&]() -> Result {
        thrown_on = std::this_thread::get_id();
        throw std::logic_error("payload 42");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "payload 42");
    }
  });
}

// A call that would wait for the runtime its own caller drives fails at once instead of
// hanging, also when the wait would go through another runtime's scoped thread; the runtime
// stays usable afterwards.
TEST(SyncBridge, CallFromInsideItsOwnRuntimeFailsAtOnce) {
  auto rt = runtime();
  auto other = runtime();
  auto direct = std::async(std::launch::async, [&] {
    return sync_block_on_call(*rt, [&]() -> Result { return sync_block_on_call(*rt, [] { return Result("x"); }); });
  });
  auto through_other = std::async(std::launch::async, [&] {
    return sync_block_on_call(*rt, [&]() -> Result {
      return sync_block_on_call(*other, [&]() -> Result { return sync_block_on_call(*rt, [] { return Result("y"); }); });
    });
  });
  for (auto* f : {&direct, &through_other}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call hangs";
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "configuration error: synchronous call made from inside its own runtime: it would wait for the runtime "
              "its caller is driving");
  }
  auto again = sync_block_on_call(*rt, [] { return Result("fine"); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "fine");
}

// Several threads blocking on one runtime at once all get their own values.
TEST(SyncBridge, ManyCallersShareOneRuntime) {
  auto rt = runtime();
  std::vector<std::future<std::expected<int, VuzuvozuError>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&rt, i] {
      return sync_block_on_call(*rt, [i]() -> std::expected<int, VuzuvozuError> {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return i * i;
      });
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i * i);
  }
}

// The last share shuts the runtime down wherever it goes, without waiting on a runtime
// thread.
TEST(SyncBridge, FinalReleaseOfTheSlot) {
  for (bool inside_runtime : {false, true}) {
    auto slot = std::make_shared<RuntimeSlot>(runtime());
    auto share = slot;
    auto r = sync_block_on_call(share->runtime(), [] { return std::expected<int, VuzuvozuError>(1); });
    ASSERT_TRUE(r);
    slot.reset();
    const auto start = std::chrono::steady_clock::now();
    if (inside_runtime) {
      core::async::ThreadPoolHost pool("slot-test", 1);
      auto done = core::async::block_on(pool, sync_detail::call_inline([&] {
                                          share.reset();
                                          return 0;
                                        }));
      ASSERT_TRUE(done);
    } else {
      share.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
