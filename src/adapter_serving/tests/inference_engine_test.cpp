/*
 * Drives the inference engine against a mock backend whose failures, streams and progress the
 * tests control. Closing the backend's gate holds a generation in flight, which makes the draining
 * phase of a hot swap observable; opening it lets the swap go on. The tests check what callers
 * receive and also what reached the backend, what the registry holds and whether the in-flight
 * count returns to zero. Several replace files or directories between check and open to show that
 * the path policy still confines loads.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter_serving/inference_engine.h"
#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/log.h"
#include "mock_backend.h"
#include "test_support/eventually.h"

namespace rudivir::adapter_serving {
namespace {

namespace fs = std::filesystem;
using testing::MockBackend;

// Gives each test its own directory, backend and executor host. Engines share the fixture's
// backend, so its counters and records build up across all the calls of one test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("adapter-engine-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"model.gguf", "style.lora.gguf", "tone.gguf"}) std::ofstream(dir_ / name) << "bytes";
    backend_ = std::make_shared<MockBackend>();
  }
  void TearDown() override {
    // Lets through generations still held at the gate, so that they can finish before the host
    // shuts down. The files go last, when no work should need them.
    backend_->open_gate(1000);
    host_.shutdown();
    fs::remove_all(dir_);
  }

  std::shared_ptr<InferenceEngine> engine(std::uint64_t max_concurrent = 8) {
    EngineConfig config;
    config.max_concurrent_requests = max_concurrent;
    return InferenceEngine::create(backend_, std::move(config));
  }
  // Runs a coroutine on the fixture's host and blocks the calling thread, so tests that need
  // overlapping calls use threads of their own. The returned value still carries the engine's own
  // error, if there is one.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    auto r = core::async::block_on(host_, std::move(work));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // A failed ASSERT leaves only this helper: the test is marked as failed but continues with its
  // next line.
  static void wait_until(const std::function<bool()>& done) { ASSERT_TRUE(test_support::eventually(done)); }

  fs::path dir_;
  std::shared_ptr<MockBackend> backend_;
  core::async::ThreadPoolHost host_{"engine-test", 4};
};

std::vector<InferenceRequest> requests(std::initializer_list<const char*> prompts) {
  std::vector<InferenceRequest> out;
  for (const char* p : prompts) out.push_back(InferenceRequest::create(p));
  return out;
}

TEST_F(EngineTest, BatchValidationIsAllOrNothing) {
  auto e = engine();
  auto batch = requests({"a", "b", "c"});
  // One bad request in the middle shows that those before it and after it are both aborted. Only
  // the bad one reports its own reason.
  batch[1].sampling.top_p = 1.5f;
  auto results = run(e->batch_generate(std::move(batch)));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error().message(), "internal: batch aborted: validation failure in another request");
  EXPECT_EQ(results[1].error().message(), "invalid sampling params: top_p must be in [0.0, 1.0], got 1.5");
  EXPECT_EQ(results[2].error().message(), "internal: batch aborted: validation failure in another request");
  // Validation covers the whole batch before any request is started.
  EXPECT_EQ(backend_->generate_calls(), 0u);
  EXPECT_TRUE(run(e->batch_generate({})).empty());
}

TEST_F(EngineTest, BatchOfOneAtATimeRunsInOrder) {
  auto e = engine(1);
  // With a single permit the first request to reach the backend is "a", so the scripted failure
  // must land in results[0]. The later requests still run: unlike a validation error, a backend
  // error does not abort the batch.
  backend_->fail_next_generate(EngineError::of(EngineErrorKind::InferenceFailed, "first"));
  auto results = run(e->batch_generate(requests({"a", "b", "c", "d"})));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].error().message(), "inference failed: first");
  EXPECT_EQ(results[1]->text, "echo: b");
  EXPECT_EQ(results[3]->text, "echo: d");
  EXPECT_EQ(backend_->max_concurrent_generations(), 1u);
  // The failed prompt is listed too, as it did reach the backend.
  EXPECT_EQ(backend_->prompts_seen(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(e->in_flight_count(), 0u);
}

TEST_F(EngineTest, BatchWithZeroPermitsAnswersAtOnce) {
  // With no permits no request could ever start, so the batch has to answer with errors instead of
  // waiting for one.
  auto e = engine(0);
  auto results = run(e->batch_generate(requests({"a", "b"})));
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) EXPECT_EQ(r.error().message(), "internal: batch aborted: max_concurrent_requests is 0");
  EXPECT_EQ(backend_->generate_calls(), 0u);
}

TEST_F(EngineTest, GenerateValidatesAndPassesBackendResults) {
  auto e = engine();
  auto request = InferenceRequest::create("hi");
  request.sampling.max_tokens = 0;
  EXPECT_EQ(run(e->generate(request)).error().message(), "invalid sampling params: max_tokens must be > 0");
  auto ok = run(e->generate(InferenceRequest::create("hi")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "echo: hi");
  // (0 + 250000000 / 1e9) x 1000 is 250, and 0.25 is exact in binary, so the doubles can be
  // compared for equality.
  EXPECT_EQ(duration_ms(ok->timing.total), 250.0);
  // The generation above succeeded with no model loaded: the engine does not demand one itself but
  // leaves that to the backend.
  EXPECT_FALSE(run(e->is_ready()));
  EXPECT_FALSE(run(e->model_info()));
  ASSERT_TRUE(run(e->load_model(path("model.gguf"), ModelParams{})));
  EXPECT_TRUE(run(e->is_ready()));
  EXPECT_EQ(run(e->model_info())->path, path("model.gguf"));
}

TEST_F(EngineTest, DrainingAdapterRefusesSingleRequestsOnly) {
  auto e = engine();
  const AdapterId old_id = *run(e->load_adapter(path("style.lora.gguf"), 1.0f));
  backend_->close_gate();
  // This request names no adapter, yet the swap below waits for it. The drain goes by the engine's
  // whole in-flight count, not by the requests that use the old adapter.
  std::thread blocker([&] { (void)run(e->generate(InferenceRequest::create("held"))); });
  // The swap must not start earlier, or it could find nothing in flight and finish without a
  // draining phase to observe.
  wait_until([&] { return backend_->waiting_at_gate() == 1; });
  EXPECT_EQ(e->in_flight_count(), 1u);

  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    auto r = run(e->hot_swap_adapter(old_id, path("tone.gguf"), 0.5f, core::Duration::from_secs(30)));
    EXPECT_TRUE(r);
    swapped = true;
  });
  // Until the mark is set, a request naming the old adapter would be accepted and held at the
  // gate.
  wait_until([&] { return e->is_draining(old_id.text()); });
  auto request = InferenceRequest::create("names the old adapter");
  request.adapters.push_back(old_id);
  EXPECT_EQ(run(e->generate(request)).error().message(), "backend not ready");
  // Still only the held request: the refused one leaves nothing behind in the count, which would
  // otherwise prolong the drain.
  EXPECT_EQ(e->in_flight_count(), 1u);
  EXPECT_FALSE(swapped);

  // Lets the one held generation through. The count falls to zero, and the waiting swap can then
  // replace the adapter.
  backend_->open_gate(1);
  blocker.join();
  swapper.join();
  EXPECT_TRUE(swapped);
  EXPECT_FALSE(e->is_draining(old_id.text()));
  EXPECT_FALSE(e->registry()->contains(old_id));
  EXPECT_EQ(e->registry()->len(), 1u);
  // The backend records the scale of each adapter load, so the last entry is the one given to the
  // swap.
  EXPECT_EQ(backend_->scales_seen().back(), 0.5f);
}

TEST_F(EngineTest, DrainTimeoutLeavesEverythingAsItWas) {
  auto e = engine();
  const AdapterId old_id = *run(e->load_adapter(path("style.lora.gguf"), 1.0f));
  backend_->close_gate();
  std::thread blocker([&] { (void)run(e->generate(InferenceRequest::create("held"))); });
  wait_until([&] { return backend_->waiting_at_gate() == 1; });
  // A zero drain time with one request held at the gate must run out, whatever the speed of the
  // machine.
  auto r = run(e->hot_swap_adapter(old_id, path("tone.gguf"), 1.0f, core::Duration::zero()));
  EXPECT_EQ(r.error().message(), "internal: hot-swap drain timeout: 1 requests still in-flight");
  // The mark has to be cleared on failure too, or requests naming the adapter would go on being
  // refused although it is still loaded.
  EXPECT_FALSE(e->is_draining(old_id.text()));
  EXPECT_TRUE(e->registry()->contains(old_id));
  EXPECT_TRUE(backend_->holds_adapter(old_id));
  backend_->open_gate(1);
  blocker.join();
  EXPECT_EQ(e->in_flight_count(), 0u);
}

TEST_F(EngineTest, FailedNewLoadKeepsOldRegistryEntryAndWarns) {
  // The events counted below include ones less severe than a warning, so the level is lowered to
  // let them reach the sink.
  core::set_log_max_level(core::LogLevel::Debug);
  auto sink = std::make_shared<core::CapturingLogSink>();
  auto previous = core::set_log_sink(sink);
  auto e = engine();
  const AdapterId old_id = *run(e->load_adapter(path("style.lora.gguf"), 1.0f));
  EXPECT_EQ(e->registry()->len(), 1u);
  backend_->fail_next_load_adapter(EngineError::of(EngineErrorKind::AdapterIncompatible, "rank"));
  auto r = run(e->hot_swap_adapter(old_id, path("tone.gguf"), 1.0f, std::nullopt));
  // Sink and level are process-wide, and are put back before the assertions because a failed
  // ASSERT would leave the test early.
  core::set_log_sink(previous);
  core::set_log_max_level(core::LogLevel::Warn);
  EXPECT_EQ(r.error().message(), "adapter incompatible: rank");
  EXPECT_TRUE(e->registry()->contains(old_id));
  // The swap removes the old adapter from the backend before it loads the new one. When that load
  // fails, the registry still lists an adapter the backend no longer holds, which is why a warning
  // is logged.
  EXPECT_FALSE(backend_->holds_adapter(old_id));
  EXPECT_FALSE(e->is_draining(old_id.text()));
  auto warned = sink->events_named("adapter hot-swap failed after removing old adapter");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "rudivir_align_serving::engine");
  EXPECT_EQ(sink->events_named("in-flight requests drained").size(), 1u);
  // The one event is from the initial load; the failed swap registers nothing.
  EXPECT_EQ(sink->events_named("registering adapter").size(), 1u);
}

TEST_F(EngineTest, AdapterLoadsAndRemovals) {
  auto e = engine();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(run(e->load_adapter(path("tone.gguf"), nan)).error().message(),
            "invalid sampling params: adapter scale must be finite, got NaN");
  const AdapterId id = *run(e->load_adapter(path("style.lora.gguf"), 0.8f));
  // The registry's record names the file's stem.
  auto removed = e->registry()->remove(id);
  ASSERT_TRUE(removed);
  // Only the last extension is dropped from "style.lora.gguf".
  EXPECT_EQ(removed->info.name, "style.lora");
  EXPECT_EQ(removed->info.scale, 0.8f);
  EXPECT_EQ(removed->metadata.rank, 16u);
  // Removal succeeds when the backend holds an adapter the registry never did.
  const AdapterId adopted = backend_->adopt_adapter();
  EXPECT_TRUE(run(e->remove_adapter(adopted)));
  EXPECT_EQ(run(e->remove_adapter(adopted)).error().message(), "adapter not loaded: " + adopted.text());
  // A hot swap accepts a NaN scale and hands it on.
  const AdapterId other = *run(e->load_adapter(path("tone.gguf"), 1.0f));
  ASSERT_TRUE(run(e->hot_swap_adapter(other, path("style.lora.gguf"), nan, std::nullopt)));
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(backend_->scales_seen().back()));
}

TEST_F(EngineTest, RestrictedPolicyConfinesLoadsAndOpensNoSwappedLinks) {
  EngineConfig config;
  config.path_policy = *PathPolicy::with_roots({dir_.string()});
  auto e = InferenceEngine::create(backend_, std::move(config));
  // The message shows that the path got as far as the comparison with the roots, so this test
  // needs /etc/hostname to be a regular file.
  EXPECT_EQ(run(e->load_model("/etc/hostname", ModelParams{})).error().message(),
            "path not allowed: canonical path is not contained in any allowed root");
  const AdapterId id = AdapterId::generate();
  // The id was never loaded, yet the error is about the path: the new path is checked before the
  // old adapter is looked up.
  EXPECT_EQ(run(e->hot_swap_adapter(id, path("missing"), 1.0f, std::nullopt)).error().message(),
            "path not allowed: path metadata unavailable (symlink check): No such file or directory (os error 2)");
  EXPECT_FALSE(e->is_draining(id.text()));

  // The file passes the policy, then is swapped for a link before it is opened.
  const PathPolicy& policy = e->config().path_policy;
  auto checked = policy.check(path("tone.gguf"));
  ASSERT_TRUE(checked);
  fs::remove(*checked);
  fs::create_symlink("/etc/hostname", *checked);
  auto opened = policy.open_file(*checked);
  ASSERT_FALSE(opened);
  // O_NOFOLLOW on the last component refuses the link, although its target exists and is a regular
  // file. The number 40 is the Linux value of ELOOP.
  EXPECT_EQ(opened.error().message(), "io error: Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(backend_->contents_read().empty());
}

// A directory on a checked path swapped for a link to one outside the root before
// the open: the file outside is never opened, whichever of the path's directories it
// is; the same path back in place opens as checked.
TEST_F(EngineTest, AnOpenFollowsNoDirectorySwappedForALinkAfterTheCheck) {
  const fs::path allowed = dir_ / "allowed";
  fs::create_directories(allowed / "a" / "b");
  fs::create_directories(dir_ / "outside" / "b");
  std::ofstream(allowed / "a" / "b" / "m.gguf") << "inside";
  std::ofstream(dir_ / "outside" / "b" / "m.gguf") << "secret";
  const PathPolicy policy = *PathPolicy::with_roots({allowed.string()});
  const std::string file = (allowed / "a" / "b" / "m.gguf").string();
  for (const fs::path& swapped : {allowed / "a", allowed / "a" / "b"}) {
    SCOPED_TRACE(swapped.string());
    auto checked = policy.check(file);
    ASSERT_TRUE(checked);
    // Each target completes the path: "a" leads to outside/b/m.gguf through "outside", and "a/b"
    // leads there through "outside/b". An open that followed the link would therefore succeed, so
    // a failure can only come from refusing it.
    const fs::path target = swapped.filename() == "a" ? dir_ / "outside" : dir_ / "outside" / "b";
    fs::rename(swapped, dir_ / "parked");
    fs::create_directory_symlink(target, swapped);
    auto opened = policy.open_file(*checked);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, EngineErrorKind::Io);
    // Removes the link itself, not the directory it points to, which the next round needs.
    fs::remove(swapped);
    fs::rename(dir_ / "parked", swapped);
    auto again = policy.open_file(*checked);
    ASSERT_TRUE(again);
    char head[6] = {};
    EXPECT_EQ(::pread(again->fd(), head, sizeof head, 0), 6);
    // Both files hold six bytes, so the text alone tells which of them was opened.
    EXPECT_EQ(std::string(head, 6), "inside");
  }
  // Through the engine, the backend reads the descriptor the policy opened.
  EngineConfig config;
  config.path_policy = policy;
  auto e = InferenceEngine::create(backend_, std::move(config));
  ASSERT_TRUE(run(e->load_model(file, ModelParams{})));
  EXPECT_EQ(backend_->contents_read(), (std::vector<std::string>{"inside"}));
}

// The new adapter's path, checked before the drain, is led outside the allowed root
// while the swap waits for a request in flight (a directory on the path swapped for a
// link): the check after the drain refuses it, the old adapter stays and the backend
// never loads the file outside.
TEST_F(EngineTest, HotSwapChecksThePathAgainAfterTheDrain) {
  const fs::path allowed = dir_ / "allowed";
  fs::create_directories(allowed / "sub");
  fs::create_directories(dir_ / "outside");
  std::ofstream(allowed / "old.gguf") << "bytes";
  std::ofstream(allowed / "sub" / "tone.gguf") << "bytes";
  std::ofstream(dir_ / "outside" / "tone.gguf") << "secret";
  EngineConfig config;
  config.path_policy = *PathPolicy::with_roots({allowed.string()});
  auto e = InferenceEngine::create(backend_, std::move(config));
  const AdapterId old_id = *run(e->load_adapter((allowed / "old.gguf").string(), 1.0f));

  backend_->close_gate();
  std::thread blocker([&] { (void)run(e->generate(InferenceRequest::create("held"))); });
  wait_until([&] { return backend_->waiting_at_gate() == 1; });
  // The optional tells whether the thread stored a result, the expected inside it how the swap
  // went. It is read only after the join, so it needs no lock.
  std::optional<std::expected<AdapterId, EngineError>> swapped;
  std::thread swapper([&] {
    swapped = run(e->hot_swap_adapter(old_id, (allowed / "sub" / "tone.gguf").string(), 0.5f,
                                      core::Duration::from_secs(30)));
  });
  // Draining follows the first path check, so the directory is exchanged between the two checks.
  // The gate stays closed until the exchange is complete, which keeps the second check from
  // running too soon.
  wait_until([&] { return e->is_draining(old_id.text()); });
  fs::rename(allowed / "sub", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "outside", allowed / "sub");
  backend_->open_gate(1);
  blocker.join();
  swapper.join();

  ASSERT_TRUE(swapped);
  ASSERT_FALSE(*swapped);
  // The refusal is about containment, not about a link: the final component is a regular file, and
  // the linked directory shows only in the resolved path, which now lies under "outside".
  EXPECT_EQ(swapped->error().message(), "path not allowed: canonical path is not contained in any allowed root");
  EXPECT_TRUE(e->registry()->contains(old_id));
  EXPECT_TRUE(backend_->holds_adapter(old_id));
  EXPECT_EQ(e->registry()->len(), 1u);
  // One entry, from the initial load: the refused swap never reached the backend with the new
  // adapter.
  EXPECT_EQ(backend_->scales_seen(), (std::vector<float>{1.0f}));
  EXPECT_FALSE(e->is_draining(old_id.text()));
}

TEST_F(EngineTest, StreamsForwardItemsAndReleaseTheCounterWhenDropped) {
  auto e = engine();
  std::vector<StreamItem> items;
  for (std::uint32_t i = 0; i < 3; ++i) items.push_back(StreamToken{i, "t", 100 + i});
  items.push_back(std::unexpected(EngineError::of(EngineErrorKind::InferenceFailed, "mid-stream")));
  backend_->script_stream(items);
  auto receiver = run(e->generate_stream(InferenceRequest::create("s")));
  ASSERT_TRUE(receiver);
  // Collecting yields the error alone; the three tokens sent before it are not returned.
  EXPECT_EQ(run(receiver->collect()).error().message(), "inference failed: mid-stream");

  std::vector<StreamItem> many;
  for (std::uint32_t i = 0; i < 500; ++i) many.push_back(StreamToken{i, "x", i});
  backend_->script_stream(many);
  {
    auto dropped = run(e->generate_stream(InferenceRequest::create("s")));
    ASSERT_TRUE(dropped);
    auto first = run(dropped->next());
    // The outer test is for an item having arrived, the inner one for it being a token and not an
    // error.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first).index, 0u);
  }
  // Dropping the receiver does not wait for the producer, which notices later and only then gives
  // back its place in the count.
  wait_until([&] { return e->in_flight_count() == 0; });
  // The producer stopped at its next send instead of running through the backend's stream.
  EXPECT_LT(backend_->stream_items_produced(), 4u + 100u);

  backend_->fail_stream_open(EngineError::of(EngineErrorKind::NoModelLoaded));
  auto refused = run(e->generate_stream(InferenceRequest::create("s")));
  // A stream the backend fails to open is still returned to the caller, with the error as its
  // content. Invalid sampling parameters, below, are refused before there is any stream.
  ASSERT_TRUE(refused);
  EXPECT_EQ(run(refused->collect()).error().message(), "no model loaded");
  auto bad = InferenceRequest::create("s");
  bad.sampling.temperature = -1.0f;
  EXPECT_EQ(run(e->generate_stream(bad)).error().message(),
            "invalid sampling params: temperature must be > 0, got -1");
}

// Run under ThreadSanitizer: generations, streams and hot swaps from eight threads on one
// engine, the registry walked meanwhile.
TEST_F(EngineTest, ConcurrentGenerationStreamingAndHotSwaps) {
  auto e = engine(4);
  std::vector<StreamItem> items;
  for (std::uint32_t i = 0; i < 40; ++i) items.push_back(StreamToken{i, "x", i});
  backend_->script_stream(items);
  std::vector<std::thread> threads;
  std::atomic<int> swaps{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread swaps only an adapter it loaded itself, so no two swaps compete for one id.
      AdapterId mine = *run(e->load_adapter(path("style.lora.gguf"), 1.0f));
      for (int i = 0; i < 20; ++i) {
        // Over 20 rounds each thread takes every case five times, and the offset t makes different
        // kinds of call overlap.
        switch ((t + i) % 4) {
          case 0: EXPECT_TRUE(run(e->generate(InferenceRequest::create("g")))); break;
          case 1: {
            auto r = run(e->generate_stream(InferenceRequest::create("s")));
            ASSERT_TRUE(r);
            EXPECT_EQ(run(r->collect())->size(), 40u);
            break;
          }
          case 2: EXPECT_EQ(run(e->batch_generate(requests({"a", "b", "c"}))).size(), 3u); break;
          default: {
            auto next = run(e->hot_swap_adapter(mine, path("tone.gguf"), 1.0f, core::Duration::from_secs(30)));
            ASSERT_TRUE(next);
            // The old id is gone after a swap, so the next swap has to name the new one.
            mine = *next;
            ++swaps;
          }
        }
        (void)e->registry()->len();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with five swaps each.
  EXPECT_EQ(swaps.load(), 40);
  EXPECT_EQ(e->in_flight_count(), 0u);
  // A swap replaces one entry with another, so the eight initially loaded adapters still make
  // eight.
  EXPECT_EQ(e->registry()->len(), 8u);
}

}  // namespace
}  // namespace rudivir::adapter_serving
