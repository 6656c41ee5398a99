// Run history written by the runtime (start record, node entries, terminal record), the
// redaction tallies, the re-attach merge, and the extensions that name tenant and agent.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/async/block_on.h"
#include "core/log.h"
#include "core/workflow_builder.h"
#include "runtime/internal/history.h"
#include "runtime/runtime.h"
#include "runtime/tests/runtime_test_support.h"
#include "stores/execution_store.h"
#include "stores/in_memory_history_store.h"
#include "stores/in_memory_idempotency_store.h"

namespace rudivir::runtime {
namespace {

using core::NodeError;
using core::ParamDef;
using core::Value;
using core::ValueMap;
using stores::ExecutionStatus;
using stores::NodeHistoryStatus;
using namespace std::chrono_literals;
using namespace testing;

// Outputs its inputs (its configuration merged with what reaches it); fails when "fail" is set.
class EchoNode : public core::Node {
 public:
  // The configuration is ignored here because the runtime passes the same values to execute as
  // part of inputs.
  explicit EchoNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "Echo"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const core::ExecutionContext&, ValueMap inputs) const override {
    // Only the presence of the key matters: get returns a pointer, so a "fail" entry holding false
    // would fail the node too. The text "boom" is not what the history shows; the tests expect
    // "node 'b' failed" there.
    if (inputs.get("fail")) return std::unexpected(NodeError::execution_failed("boom"));
    return inputs;
  }
};

// An in-memory history store that logs every call and can refuse all of them.
class RecordingHistoryStore final : public stores::HistoryStore {
 public:
  // In refusing mode a call is still logged before it is turned down, so calls() and last_run_id()
  // stay usable in tests where every write fails.
  explicit RecordingHistoryStore(bool fail = false) : fail_(fail) {}

  // "record:Running", "append:a:started", ...
  std::vector<std::string> calls() const {
    // The copy is made under the lock because the runtime may append from another thread.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The run id of the last record written.
  std::string last_run_id() const {
    std::lock_guard lock(mu_);
    return last_run_id_;
  }
  // Reads inner_ directly, so this adds no "get" to the log and is not refused when fail_ is set.
  // Refused writes return before they reach inner_, so in that mode there is no record to find. An
  // error from the read makes value() throw, which fails the test.
  std::optional<stores::RunHistoryRecord> history(const std::string& run_id) {
    return core::async::block_on(host(), inner_.get_history(run_id))->value();
  }

 protected:
  Op<void> do_record(stores::RunHistoryRecord record) override {
    log("record:" + std::string(stores::execution_status_text(record.status)));
    {
      // The inner scope frees mu_ before the co_await below. A coroutine may resume on another
      // thread, and a std::mutex has to be unlocked by the thread that locked it. The id is noted
      // ahead of the refusal so that a test can learn it even when no record is kept.
      std::lock_guard lock(mu_);
      last_run_id_ = record.run_id;
    }
    if (fail_) co_return std::unexpected(core::DurabilityError::storage("history offline"));
    auto recording = inner_.record(record);
    co_return co_await std::move(recording);
  }
  Op<void> do_append_node(std::string run_id, stores::NodeHistoryEntry entry) override {
    log("append:" + entry.node_id + ":" + std::string(stores::node_history_status_text(entry.status)));
    if (fail_) co_return std::unexpected(core::DurabilityError::storage("history offline"));
    auto appending = inner_.append_node(run_id, entry);
    co_return co_await std::move(appending);
  }
  Op<std::optional<stores::RunHistoryRecord>> do_get_history(std::string run_id) override {
    log("get");
    if (fail_) co_return std::unexpected(core::DurabilityError::storage("history offline"));
    auto getting = inner_.get_history(run_id);
    co_return co_await std::move(getting);
  }

 private:
  static core::async::ThreadPoolHost& host() {
    // A function-local static is built once, on first use, and is shared by all stores of this
    // class, so history() does not start a pool for each read.
    static core::async::ThreadPoolHost h("history-test", 1);
    return h;
  }
  void log(std::string call) {
    // Takes the lock itself, so callers must not hold mu_: it is not recursive.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Set in the constructor and not written afterwards, which is why it is read without the lock.
  bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string last_run_id_;
  stores::InMemoryHistoryStore inner_;
};

// Fails on writing only: the reads succeed with empty answers. The tests can therefore tie an
// error in the run to the terminal record, and "disk full" reappears in the history's metadata.
class RefusingExecutionStore final : public stores::ExecutionStore {
 protected:
  Op<void> do_record(stores::ExecutionRecord) override {
    co_return std::unexpected(core::DurabilityError::storage("disk full"));
  }
  Op<std::optional<stores::ExecutionRecord>> do_get(std::string) override {
    co_return std::optional<stores::ExecutionRecord>();
  }
  Op<std::vector<stores::ExecutionRecord>> do_search(stores::ExecutionQuery) override {
    co_return std::vector<stores::ExecutionRecord>{};
  }
  Op<std::vector<stores::ExecutionRecord>> do_list_recent(std::size_t) override {
    co_return std::vector<stores::ExecutionRecord>{};
  }
  Op<bool> do_delete(std::string) override { co_return false; }
};

// Keeps the keys the runtime stores outputs under.
class KeyRecordingIdempotencyStore final : public stores::IdempotencyStore {
 public:
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }

 protected:
  // Only writes leave a key behind; lookups are passed on unrecorded. A key count that stays the
  // same after a run therefore means that the run stored nothing.
  Op<void> do_put(stores::IdempotencyEntry entry, std::uint64_t ttl) override {
    {
      std::lock_guard lock(mu_);
      keys_.push_back(entry.idempotency_key);
    }
    auto putting = inner_.put(entry.idempotency_key, entry.node_id, entry.workflow_hash, entry.result, ttl);
    co_return co_await std::move(putting);
  }
  Op<std::optional<ValueMap>> do_get(std::string key) override {
    auto getting = inner_.get(key);
    co_return co_await std::move(getting);
  }
  // Reports zero without calling inner_, so cached entries are not removed through this call.
  Op<std::uint64_t> do_gc() override { co_return std::uint64_t{0}; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> keys_;
  stores::InMemoryIdempotencyStore inner_;
};

// Supplies workflows and runtimes to the tests below. Each call of runtime() builds a new Runtime
// over the shared registry, so stores and policies set in one case do not reach the next.
class RuntimeHistoryTest : public RuntimeFixture {
 protected:
  // hang_started is declared further down, but its default initializer runs before this body, so
  // the factory receives a live signal.
  RuntimeHistoryTest() {
    (void)registry->register_factory(std::make_unique<Factory<EchoNode>>("Echo"));
    (void)registry->register_factory(std::make_unique<HangFactory>("Hang", hang_started));
  }

  // a -> b, or a -> failing b.
  core::WorkflowHandle chain(bool fail) {
    core::WorkflowBuilder b;
    ValueMap second{{"n", Value(2)}};
    if (fail) second.insert("fail", Value(true));
    // Input "m" of b is fed by a's "n", so b ends with its own n = 2 and m = 1. The "fail" flag is
    // set on b alone, so a still completes and the history gets one completed and one failed
    // entry.
    b.add_node("Echo", "a", {{"n", Value(1)}}).add_node("Echo", "b", std::move(second)).connect("a", "n", "b", "m");
    return build(std::move(b));
  }
  std::shared_ptr<Runtime> runtime(RuntimeConfig config = {}) {
    // The tests expect exactly these two values back as tenant_id and agent_id in the history, and
    // "acme" inside the cache key.
    auto rt = Runtime::builder(std::move(config), registry)
                  .extension(TenantId{"acme"})
                  .extension(AgentId{"agent-7"})
                  .build();
    EXPECT_TRUE(rt.has_value());
    return *rt;
  }
  // Runs `wf`; with `cancel_once_hanging`, cancels it once a "Hang" node's body runs (its
  // started entry is then written). Returns the run id (empty for a failed run) and the result.
  std::pair<std::string, std::expected<ExecutionResult, RuntimeError>> run(const std::shared_ptr<Runtime>& rt,
                                                                           core::WorkflowHandle wf,
                                                                           bool cancel_once_hanging = false) {
    // The cancelling thread writes this by reference, so it must not be read until that thread is
    // joined.
    std::string run_id;
    std::thread canceller;
    if (cancel_once_hanging) {
      // The count is taken before the thread and the run start, and is captured by value. A "Hang"
      // node started by an earlier run then cannot be mistaken for this one.
      const std::size_t seen = hang_started->count();
      canceller = std::thread([&, seen] {
        EXPECT_TRUE(hang_started->wait_beyond(seen));
        // A run's id reaches the caller only with its result, which is too late for cancelling, so
        // it is asked of the runtime. Taking the first id relies on this being the only run in
        // flight on rt.
        const auto ids = rt->in_flight_run_ids();
        if (ids.empty()) return;
        run_id = ids.front();
        rt->cancel(run_id);
      });
    }
    auto r = rt->execute_blocking(std::move(wf), {});
    // Joining makes the thread's write to run_id visible here, and destroying a std::thread that
    // is still joinable would end the program.
    if (canceller.joinable()) canceller.join();
    // A cancelled run has no result to take the id from, so it keeps the one found by the
    // canceller.
    if (r) run_id = r->run_id;
    return {run_id, std::move(r)};
  }

  std::shared_ptr<StartSignal> hang_started = std::make_shared<StartSignal>();
};

// Returns event names in the order they were captured, because one test compares the whole
// sequence. The comparison lets in all levels that sort at or below Warn, not just Warn itself.
std::vector<std::string> warnings(const core::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level <= core::LogLevel::Warn) out.push_back(e.event);
  }
  return out;
}

// Runs one workflow for each way a run can end, then checks two things: the store's call log for
// the order of writes, and the stored record for its contents.
TEST_F(RuntimeHistoryTest, RunWritesStartNodeEntriesAndTerminalRecord) {
  struct Case {
    const char* what;
    bool fail = false;
    bool cancel = false;
    ExecutionStatus status;
    std::vector<std::pair<std::string, NodeHistoryStatus>> nodes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"completed", false, false, ExecutionStatus::Completed,
       {{"a", NodeHistoryStatus::Completed}, {"b", NodeHistoryStatus::Completed}}, std::nullopt},
      {"failed", true, false, ExecutionStatus::Failed,
       {{"a", NodeHistoryStatus::Completed}, {"b", NodeHistoryStatus::Failed}}, "node 'b' failed"},
      {"cancelled", false, true, ExecutionStatus::Cancelled, {{"h", NodeHistoryStatus::Cancelled}},
       "workflow execution was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = runtime();
    auto store = std::make_shared<RecordingHistoryStore>();
    rt->set_history_store(store);
    core::WorkflowHandle wf;
    // Cancelling needs a node that is still running when the request arrives. An Echo chain could
    // finish first, so this case uses a single "Hang" node.
    if (c.cancel) {
      core::WorkflowBuilder b;
      b.add_node("Hang", "h", {});
      wf = build(std::move(b));
    } else {
      wf = chain(c.fail);
    }
    auto [run_id, result] = run(rt, wf, c.cancel);
    ASSERT_EQ(result.has_value(), !c.fail && !c.cancel);

    // The start record precedes every node entry; the terminal record comes last.
    auto calls = store->calls();
    // Guards front() and back(), which are undefined on an empty vector.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "record:Running");
    EXPECT_EQ(calls.back(), "record:" + std::string(stores::execution_status_text(c.status)));
    for (const auto& [node, status] : c.nodes) {
      const auto started = std::find(calls.begin(), calls.end(), "append:" + node + ":started");
      const auto ended = std::find(calls.begin(), calls.end(),
                                   "append:" + node + ":" + std::string(stores::node_history_status_text(status)));
      // If the start entry is missing, started is end() and cannot be below ended, so the check
      // fails. If only the outcome is missing, ended is end() and this passes, but the status
      // check on the stored entry below then fails.
      EXPECT_TRUE(started < ended) << node;
    }

    // A failed run returns no id, so it is taken from the last record the store was given.
    if (run_id.empty()) run_id = store->last_run_id();
    auto history = store->history(run_id);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->status, c.status);
    EXPECT_EQ(history->error, c.error);
    EXPECT_EQ(history->tenant_id, std::optional<std::string>("acme"));
    EXPECT_EQ(history->agent_id, std::optional<std::string>("agent-7"));
    // Taken from the workflow, not from the entries written, so it is 2 for the chains and 1 for
    // the "Hang" workflow.
    EXPECT_EQ(history->node_count, wf->node_count());
    EXPECT_EQ(history->workflow_hash, workflow_hash(*wf));
    EXPECT_TRUE(history->completed_at && history->completed_at->ends_with("Z"));
    EXPECT_TRUE(history->duration_us.has_value());
    // This key appears when the execution store refuses the terminal record, as
    // RefusedExecutionRecordIsNamedInTheHistory shows; no refusing store is set here.
    EXPECT_FALSE(history->metadata.contains("rudivir_execution_record_not_written"));
    // Each node was appended twice, as started and with its outcome, yet there is one entry per
    // node: the outcome replaces the start entry.
    ASSERT_EQ(history->nodes.size(), c.nodes.size());
    for (const auto& [node, status] : c.nodes) {
      auto it = std::find_if(history->nodes.begin(), history->nodes.end(),
                             [&](const auto& e) { return e.node_id == node; });
      ASSERT_NE(it, history->nodes.end()) << node;
      EXPECT_EQ(it->status, status) << node;
      // The length of a UTC time in whole seconds, such as 2026-01-01T00:00:00Z: 10 for the date,
      // 1 for T, 8 for the time and 1 for Z.
      EXPECT_EQ(it->started_at.size(), 20u);
      EXPECT_TRUE(it->completed_at && it->duration_us);
      // Output and error exclude each other: a completed node has only an output, a failed or
      // cancelled one only an error.
      EXPECT_EQ(it->output.has_value(), status == NodeHistoryStatus::Completed);
      EXPECT_EQ(it->error.has_value(), status != NodeHistoryStatus::Completed);
      if (it->error) {
        // A cancelled node carries the same text as the run itself.
        EXPECT_EQ(*it->error, status == NodeHistoryStatus::Failed ? "node 'b' failed" : *c.error);
      }
    }
  }
}

// Runs the same chain twice, first on a runtime without a recording store as the baseline and then
// with a store that refuses everything. Results and error messages must match, and the refusals
// may show only in the log.
TEST_F(RuntimeHistoryTest, FailingHistoryStoreLeavesResultsUnchanged) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing run" : "completing run");
    auto plain = runtime();
    auto [plain_id, expected] = run(plain, chain(fail));

    auto rt = runtime();
    auto store = std::make_shared<RecordingHistoryStore>(/*fail=*/true);
    rt->set_history_store(store);
    // Opened after the baseline run, so its events are not counted.
    core::ScopedLogCapture capture;
    auto [run_id, got] = run(rt, chain(fail));
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->results, expected->results);
      EXPECT_EQ(got->metadata.nodes_executed, 2u);
    } else {
      EXPECT_EQ(got.error().message(), expected.error().message());
    }
    // One warning per refused write: start record, two starts, two outcomes, terminal record.
    const std::vector<std::string> expected_warnings = {
        "history_store.record(start) failed; continuing",
        "history_store.append_node(start) failed; continuing",
        "history_store.append_node(complete) failed; continuing",
        "history_store.append_node(start) failed; continuing",
        fail ? "history_store.append_node(failed) failed; continuing"
             : "history_store.append_node(complete) failed; continuing",
        "history_store.record(terminal) failed; continuing",
    };
    EXPECT_EQ(warnings(capture), expected_warnings);
    for (const auto& e : capture.events()) {
      if (e.level > core::LogLevel::Warn) continue;
      EXPECT_EQ(e.field("error"), "storage error: history offline");
      // A failed run returns no id, but the store noted it before refusing the record, so this
      // comparison works in both rounds.
      EXPECT_EQ(e.field("run_id"), store->last_run_id());
      EXPECT_FALSE(e.field("operation").empty());
    }
  }
}

TEST_F(RuntimeHistoryTest, RedactionCountsAddUpAndResultsStayUnredacted) {
  // "token" is in both lists, so each occurrence adds to both tallies although its value is
  // replaced once. The first tally is 2 from a plus 1 from b, the second 1 from a plus 2 from b,
  // which gives {3, 3}. "n" is in neither list and is not counted.
  RedactionPolicy policy{{"secret", "token"}, {"pii", "token"}};
  struct Case {
    const char* what;
    std::optional<RedactionPolicy> policy;
    stores::ClassificationSummary tallies;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, {0, 0}},
      // a: secret, token -> first 2; token -> second 1. b: pii -> second 1; token -> 1 + 1.
      {"policy", policy, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = runtime();
    auto store = std::make_shared<RecordingHistoryStore>();
    rt->set_history_store(store);
    rt->set_redaction_policy(c.policy);
    core::WorkflowBuilder b;
    b.add_node("Echo", "a", {{"secret", Value(1)}, {"token", Value("t")}, {"n", Value(1)}})
        .add_node("Echo", "b", {{"pii", Value("p")}, {"token", Value("u")}})
        .connect("a", "n", "b", "n");
    auto [run_id, result] = run(rt, build(std::move(b)));
    ASSERT_TRUE(result.has_value());
    // Redaction touches only what is written to the history; the caller gets the original values.
    EXPECT_EQ(*result->results.at("a").get("secret"), Value(1));
    EXPECT_EQ(*result->results.at("b").get("pii"), Value("p"));

    auto history = store->history(run_id);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->classification, c.tallies);
    for (const auto& entry : history->nodes) {
      ASSERT_TRUE(entry.output) << entry.node_id;
      // With a policy both nodes show the same placeholder. Without one the entry must hold that
      // node's own token, "t" for a and "u" for b.
      const Value expected_token = c.policy ? Value("[REDACTED]") : result->results.at(entry.node_id).get("token")->clone();
      EXPECT_EQ(*entry.output->get("token"), expected_token) << entry.node_id;
    }
  }
}

// The nodes all succeed, but the execution store refuses the terminal record. The caller gets an
// error, while the history still says Completed and gives the reason for the missing record in its
// metadata.
TEST_F(RuntimeHistoryTest, RefusedExecutionRecordIsNamedInTheHistory) {
  auto rt = runtime();
  auto store = std::make_shared<RecordingHistoryStore>();
  rt->set_history_store(store);
  rt->set_execution_store(std::make_shared<RefusingExecutionStore>());
  // Called directly and not through run(), which would return an empty id here; the id is read
  // from the error below.
  auto r = rt->execute_blocking(chain(false), {});
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), RuntimeError::Kind::TerminalRecordNotWritten);
  const auto* not_written = r.error().get_if<RuntimeError::TerminalRecordNotWritten>();
  ASSERT_NE(not_written, nullptr);
  auto history = store->history(not_written->run_id);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, ExecutionStatus::Completed);
  EXPECT_EQ(history->metadata.at("rudivir_execution_record_not_written"), "storage error: disk full");
}

// Makes three runs of one workflow on one runtime: the first fills the cache, the second is served
// from it, and the third has no tenant and so neither reads nor fills it.
TEST_F(RuntimeHistoryTest, TenantFlowsIntoIdempotencyKeysAndCacheHitsWriteOnlyTheStartEntry) {
  RuntimeConfig config;
  config.idempotency_strategy = core::IdempotencyKeyStrategy::input_scoped();
  auto rt = runtime(config);
  auto cache = std::make_shared<KeyRecordingIdempotencyStore>();
  auto store = std::make_shared<RecordingHistoryStore>();
  rt->set_idempotency_store(cache);
  rt->set_history_store(store);
  core::WorkflowBuilder b;
  b.add_node("Echo", "a", {{"n", Value(1)}});
  auto wf = build(std::move(b));

  auto [first_id, first] = run(rt, wf);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(cache->keys().size(), 1u);
  // The tenant comes first in the key, followed by the workflow hash and the node id, so equal
  // inputs under two tenants give different keys.
  EXPECT_TRUE(cache->keys()[0].starts_with("input:acme/" + workflow_hash(*wf) + "/a/")) << cache->keys()[0];

  // The second run is served from the cache: its node has a start entry and nothing else.
  auto [second_id, second] = run(rt, wf);
  ASSERT_TRUE(second.has_value());
  // A hit is not written back, so the count stays at one.
  EXPECT_EQ(cache->keys().size(), 1u);
  auto history = store->history(second_id);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->nodes.size(), 1u);
  EXPECT_EQ(history->nodes[0].status, NodeHistoryStatus::Started);
  EXPECT_EQ(history->classification, stores::ClassificationSummary{});

  // Without a tenant the input-scoped key is refused: nothing is cached.
  rt->remove_extension<TenantId>();
  auto [third_id, third] = run(rt, wf);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(cache->keys().size(), 1u);
  // Removing the extension takes effect on the next run of the same runtime, whose record then has
  // no tenant.
  EXPECT_EQ(store->history(third_id)->tenant_id, std::nullopt);
}

// Extensions are looked up by C++ type with one slot per type. The second TenantId therefore
// replaces the first, a std::string sits beside it, and a type that was not set gives a null
// pointer.
TEST_F(RuntimeHistoryTest, ExtensionsAreTypedReplacedAndRemoved) {
  auto rt = Runtime::builder(RuntimeConfig{}, registry)
                .extension(TenantId{"first"})
                .extension(TenantId{"second"})
                .extension(std::string("caller's own"))
                .build();
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->extension<TenantId>()->value, "second");
  EXPECT_EQ(*(*rt)->extension<std::string>(), "caller's own");
  EXPECT_EQ((*rt)->extension<AgentId>(), nullptr);
  // The two changes that follow must produce a new map and not edit this one, or a run in progress
  // could see its tenant change.
  auto before = (*rt)->extensions();
  (*rt)->set_extension(AgentId{"a"});
  (*rt)->remove_extension<TenantId>();
  EXPECT_EQ((*rt)->extension<AgentId>()->value, "a");
  EXPECT_EQ((*rt)->extension<TenantId>(), nullptr);
  // A snapshot taken earlier is unchanged: runs keep the map they started with.
  EXPECT_EQ(before->get<TenantId>()->value, "second");
  EXPECT_EQ(before->get<AgentId>(), nullptr);
  // The builder keeps the semaphore limit of create.
  RuntimeConfig too_many;
  // One above the limit; build() has to return an error and not quietly lower the value.
  too_many.max_concurrent_nodes = kMaxPermits + 1;
  EXPECT_FALSE(Runtime::builder(too_many, registry).extension(TenantId{"x"}).build().has_value());
}

// ---------------------------------------------------------------------------------------------
// Re-attach

stores::NodeHistoryEntry node(std::string id, NodeHistoryStatus status) {
  stores::NodeHistoryEntry e;
  e.node_id = std::move(id);
  e.node_type = "Echo";
  e.status = status;
  // A fixed time and no other details make two entries with the same id and status equal, which
  // the comparison of merged nodes below depends on.
  e.started_at = "2026-01-01T00:00:00Z";
  return e;
}

// Checks field by field which side wins when a run is resumed: the prior record keeps its start
// time, this attempt sets the status, and nodes, tallies and metadata are combined.
TEST(ReattachedHistory, MergesOverThePriorRecord) {
  stores::RunHistoryRecord prior;
  prior.run_id = "r";
  prior.started_at = "2026-01-01T00:00:00Z";
  prior.tenant_id = "t1";
  prior.agent_id = "agent-old";
  prior.nodes = {node("a", NodeHistoryStatus::Completed), node("b", NodeHistoryStatus::Failed)};
  prior.classification = {1, 2};
  prior.metadata = {{"k", "old"}, {"p", "1"}};

  struct Case {
    const char* what;
    std::optional<std::string> tenant;
    std::optional<std::string> agent;
    std::optional<std::string> expected_tenant;
    std::optional<std::string> expected_agent;
    // True only when both records name a tenant and the two differ; a missing tenant is not a
    // mismatch.
    bool mismatch_logged;
  };
  // A value given by this attempt wins, and a missing one falls back to the prior record. With
  // "t2" and no agent the result is "t2" and "agent-old".
  const Case cases[] = {
      {"other tenant", "t2", std::nullopt, "t2", "agent-old", true},
      {"same tenant", "t1", "agent-new", "t1", "agent-new", false},
      {"no tenant", std::nullopt, std::nullopt, "t1", "agent-old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stores::RunHistoryRecord current;
    current.run_id = "r";
    current.status = ExecutionStatus::Completed;
    current.started_at = "2026-02-01T00:00:00Z";
    current.tenant_id = c.tenant;
    current.agent_id = c.agent;
    current.nodes = {node("b", NodeHistoryStatus::Completed), node("c", NodeHistoryStatus::Completed)};
    // The first tally is already at its maximum, so adding the prior 1 must stop there and not
    // wrap to 0. The second adds normally: 2 + 1 = 3.
    current.classification = {std::numeric_limits<std::uint64_t>::max(), 1};
    current.metadata = {{"k", "new"}};

    core::ScopedLogCapture capture;
    auto merged = internal::merge_reattached_history(prior, current);
    EXPECT_EQ(merged.started_at, prior.started_at);
    EXPECT_EQ(merged.status, ExecutionStatus::Completed);
    // Entries are matched by node id: a is kept from before, b's failure gives way to the new
    // completion in the same position, and c is added at the end.
    EXPECT_EQ(merged.nodes, (std::vector<stores::NodeHistoryEntry>{node("a", NodeHistoryStatus::Completed),
                                                                   node("b", NodeHistoryStatus::Completed),
                                                                   node("c", NodeHistoryStatus::Completed)}));
    EXPECT_EQ(merged.classification,
              (stores::ClassificationSummary{std::numeric_limits<std::uint64_t>::max(), 3}));
    // Metadata merges key by key: "k" takes the new value, and "p", which only the prior record
    // has, is kept.
    EXPECT_EQ(merged.metadata, (stores::TextMap{{"k", "new"}, {"p", "1"}}));
    EXPECT_EQ(merged.tenant_id, c.expected_tenant);
    EXPECT_EQ(merged.agent_id, c.expected_agent);
    const auto events = capture.events();
    const bool logged = std::any_of(events.begin(), events.end(), [](const core::OwnedLogEvent& e) {
      return e.level == core::LogLevel::Error && e.event.starts_with("resume TENANT MISMATCH: ");
    });
    EXPECT_EQ(logged, c.mismatch_logged);
  }
}

// Drives the terminal write directly with reattach set, which makes it read the prior record
// first. When that read fails, the loss must be logged as an error and the call must still finish.
TEST(ReattachedHistory, TerminalRecordMergesOrWritesThisAttemptAloneWhenTheReadFails) {
  core::async::ThreadPoolHost host("reattach-test", 1);
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing read" : "readable");
    auto store = std::make_shared<RecordingHistoryStore>(failing);
    auto extensions = std::make_shared<Extensions>();
    extensions->set(TenantId{"t1"});
    auto history = internal::make_run_history(store, extensions);
    // A failing store would refuse this write as well, so the prior record is set up only in the
    // readable round.
    if (!failing) {
      stores::RunHistoryRecord prior;
      prior.run_id = "r";
      prior.started_at = "2026-01-01T00:00:00Z";
      prior.nodes = {node("a", NodeHistoryStatus::Completed)};
      prior.classification = {2, 0};
      ASSERT_TRUE(core::async::block_on(host, store->record(prior))->has_value());
    }
    // Stands for what a run would have gathered by now: one finished node and a tally of {1, 1}.
    history->nodes = {node("b", NodeHistoryStatus::Completed)};
    history->tallies = {1, 1};
    internal::TerminalHistory terminal{.outcome = TerminalOutcome::Completed,
                                       .status = ExecutionStatus::Completed,
                                       .started_at = "2026-03-01T00:00:00Z",
                                       .completed_at = "2026-03-01T00:00:05Z",
                                       .duration_us = 5'000'000,
                                       .node_count = 2,
                                       .reattach = true};
    core::ScopedLogCapture capture;
    // Must hold in both rounds: a refused read does not stop the terminal step.
    ASSERT_TRUE(core::async::block_on(host, internal::record_history_terminal(history, "r", "h", extensions,
                                                                              std::move(terminal))));
    const auto events = capture.events();
    const bool read_failure_logged = std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.level == core::LogLevel::Error &&
             e.event.starts_with("history_store.get_history(terminal) failed on a RE-ATTACH") &&
             e.field("operation") == "get_history";
    });
    EXPECT_EQ(read_failure_logged, failing);
    // The failing store kept nothing, so there is no record to inspect in that round.
    if (failing) continue;
    auto stored = store->history("r");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->started_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(stored->nodes.size(), 2u);
    // The prior {2, 0} plus this attempt's {1, 1}.
    EXPECT_EQ(stored->classification, (stores::ClassificationSummary{3, 1}));
    // The prior record has no tenant, so this one comes from the extensions of the resumed run.
    EXPECT_EQ(stored->tenant_id, std::optional<std::string>("t1"));
  }
}

}  // namespace
}  // namespace rudivir::runtime
